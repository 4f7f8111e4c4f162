#pragma once
// The turn model: what capture makes of one host transcript and what every later stage reads.
// A Turn's index is the citation anchor of the whole system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

inline constexpr const char* HOST_CLAUDE_CODE = "claude_code";
inline constexpr const char* HOST_CURSOR = "cursor";
inline constexpr const char* HOST_COPILOT = "copilot";

// A JSON object that is not a session document (no session_id, a turn without index,
// a tool without name).
class SessionDocumentError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

struct ToolCall {
    std::string name;
    std::string target;
    std::string args_digest;
    std::string id;
    std::string payload;

    // 16 lowercase hex digits of the SHA-256 of the argument value serialised with sorted keys,
    // ASCII escapes, ", " and ": " separators.
    static std::string digest(const Json& args);

    Json to_dict() const;
    static ToolCall from_dict(const Json& d);
};

struct ToolResult {
    std::string tool_use_id;
    std::string name;
    std::string status;
    bool error = false;
    std::string excerpt;

    Json to_dict() const;
    static ToolResult from_dict(const Json& d);
};

// The role of a turn the host wrote itself (hook feedback, a compaction summary, a command's echo, a
// task notice): kept where it stood, it opens no exchange and is never cited as the person's words.
// The other roles are "user" (the person) and "assistant" (the agent).
inline constexpr const char* ROLE_HOST = "host";

struct Turn {
    std::int64_t index = 0;
    std::string role;
    std::string text;
    std::string thinking;
    std::vector<ToolCall> tools;
    std::vector<ToolResult> outcomes;
    std::vector<std::string> paths;
    std::string model;

    Json to_dict() const;
    static Turn from_dict(const Json& d);
};

struct Signature {
    std::string platform;
    std::string surface;
    std::string host_version;
    std::vector<std::string> models;
    // Assistant turns per model name, in order of first appearance.
    std::vector<std::pair<std::string, std::int64_t>> model_turns;

    std::string primary_model() const;
    bool mixed() const { return models.size() > 1; }
    std::string label() const;

    Json to_dict() const;
    static Signature from_dict(const Json& d);
};

struct Session {
    std::string session_id;
    std::string title;
    std::string host;
    std::vector<Turn> turns;
    std::string source_path;
    std::string captured_at;
    std::string workspace;
    Signature signature;

    // The turn with that index, or nullptr.
    const Turn* turn(std::int64_t index) const;
    std::vector<const Turn*> assistant_turns() const;
    const Signature& build_signature(const std::string& platform, const std::string& surface = "",
                                     const std::string& host_version = "",
                                     const std::string& fallback_model = "");

    // The session document: session_id, title, host, source_path, captured_at, workspace,
    // signature, turns.
    Json to_dict() const;
    static Session from_dict(const Json& d);
};

// The session document in the store's indented form (no final line feed).
std::string session_document(const Session& s);

// The first turns of a session document as a document of the same session holds them: their
// count and their bytes, from the first turn's "{" to the last one's "}".
struct TurnBytes {
    std::size_t count = 0;
    std::string_view bytes;
};
// The same document, the first `reuse.count` turns taken as `reuse.bytes` instead of written anew
// (they must be those turns, as an earlier document of this session wrote them). `first_turns`
// (when given) receives where the first `keep` turns stand in the result: offset and length.
// With `hole` given, the reused bytes are not copied in: the text comes back without them and
// *hole receives where they belong (std::string::npos when nothing was reused); offsets given in
// `first_turns` are those of the whole document.
std::string session_document(const Session& s, const TurnBytes& reuse, std::size_t keep,
                             std::pair<std::size_t, std::size_t>* first_turns, std::size_t* hole = nullptr);

// Reads a session document's text straight into the model, exactly as Session::from_dict reads
// the parsed document, without building the tree; `text` may gain capacity. Throws JsonError
// naming `what` for text that is not JSON, SessionDocumentError like from_dict.
Session read_session_document(std::string& text, std::string_view what);

// The same for a document whose first turns stand in text[turns_from, turns_from + turns_length) as
// session_document wrote them, when those turns are needed only in outline: each of them comes
// back with its index, role, text and model alone (no thinking, tools, outcomes or paths), read
// without building the rest; the later turns and the document's own fields are read in full.
// `outlined` (when given) receives how many turns the range held. Throws SessionDocumentError when
// the range does not hold whole turns. The kept turns are read where they stand: the byte after
// them is changed while they are read and put back after, and READ_SLACK readable bytes must follow
// the text (see MappedFile and read_file).
Session read_session_document_outlining(char* text, std::size_t size, std::size_t turns_from,
                                        std::size_t turns_length, std::string_view what,
                                        std::size_t* outlined = nullptr);

}  // namespace quarn
