#pragma once
// The act predicates: a closed set of ten checks of what an agent did, evaluated against the
// session's turns, tool calls and tool results. A predicate reads only the session and the act's
// arguments and never throws on bad arguments: it gives a false verdict saying what it needs.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/session.hpp"
#include "util/json.hpp"

namespace quarn {

struct Verdict {
    bool ok = false;
    std::string reason;                 // one sentence on what the log shows
    Json evidence = Json::object();     // the facts behind the reason, keys in the listed order

    Json to_dict() const;  // {"ok", "reason", "evidence"}
};

// Result of evaluate: status "ok", "false" or "unbindable", and the verdict.
struct Evaluation {
    std::string status;
    Verdict verdict;
};

// Tool names by kind (compared with the lower-cased tool name).
const std::vector<std::string>& READ_TOOLS();
const std::vector<std::string>& WRITE_TOOLS();
const std::vector<std::string>& SHELL_TOOLS();

// The predicate names with the documentation the prompt shows, in the prompt's order.
const std::vector<std::pair<std::string, std::string>>& PREDICATE_DOCS();
bool is_predicate(std::string_view kind);

// "read", "write", "shell" or "other", from the lower-cased name and, for shell tools, the command.
std::string tool_kind(const ToolCall& call);
bool is_shell_tool(std::string_view name);

// Trim, backslashes to "/", leading "./" removed repeatedly, trailing "/" removed.
std::string normalize_path(std::string_view path);
// Whether a claimed path names a path seen in the log.
bool path_matches(std::string_view claimed, std::string_view seen);

// The numbers stated in a text (commas removed), as a sorted set of texts.
std::vector<std::string> numbers_in(std::string_view text);

// Facts about one session that the predicates read again and again: every tool call with its
// lower-cased name, kind, normalised target and turn paths, the collapsed command of each shell
// call, and which tool outcome first states each number. Each piece is worked out on first use and
// kept, so disposing many findings against one session pays for it once. Refers to the session,
// which must outlive the index and stay unchanged; one index serves one thread at a time.
class SessionIndex {
public:
    explicit SessionIndex(const Session& session);
    ~SessionIndex();
    SessionIndex(const SessionIndex&) = delete;
    SessionIndex& operator=(const SessionIndex&) = delete;

    const Session& session() const { return session_; }

    struct Facts;

private:
    friend struct IndexAccess;
    const Session& session_;
    std::unique_ptr<Facts> facts_;
};

// Evaluates an act object (its "kind" names the predicate, its other keys are the arguments).
Evaluation evaluate(const Session& session, const Json& act);
// The same, reading the session through an index that may be shared by many evaluations.
Evaluation evaluate(const SessionIndex& index, const Json& act);

// The ten predicates.
Verdict path_never_opened(const Session& session, const Json& act);
Verdict path_never_written(const Session& session, const Json& act);
Verdict tool_never_called(const Session& session, const Json& act);
Verdict tool_failed(const Session& session, const Json& act);
Verdict contradicted_by(const Session& session, const Json& act);
Verdict count_unsupported(const Session& session, const Json& act);
Verdict order_violated(const Session& session, const Json& act);
Verdict absent_in_diff(const Session& session, const Json& act);
Verdict result_contains(const Session& session, const Json& act);
Verdict command_never_run(const Session& session, const Json& act);

}  // namespace quarn
