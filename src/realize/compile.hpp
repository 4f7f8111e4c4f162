#pragma once
// The rules compiler: turns the catalogue into a block of Markdown written between markers into
// the rules file the agent host reads for the project, so that hand-written text in the same file
// is never touched. The block also carries the marker rule (the status line every reply opens
// with), in the form the host can render.
#include <string>
#include <string_view>
#include <vector>

#include "realize/catalog.hpp"
#include "store/markers.hpp"
#include "util/json.hpp"

namespace quarn {

class Store;
struct Session;

// The markers the rules block stands between in a rules file, and the comment line that opens it.
inline constexpr const char* RULES_BEGIN = "<!-- quarn:begin -->";
inline constexpr const char* RULES_END = "<!-- quarn:end -->";
inline constexpr const char* RULES_HEADER =
    "<!-- QUARN generated. A next-run constraint that may improve the odds; it is not reliability and it "
    "carries no number. Edit the hand-written file, not this block. -->";

inline constexpr int WORDINGS_SHOWN = 3;

// The status lines and their indicators (MARKER itself is in store/markers.hpp).
inline constexpr const char* MARKER_DOT = "\U0001F7E1";  // yellow
inline constexpr const char* REFLECT_LINE = "Self-reflecting with QUARN Agent Behavioral Optimizer";
inline constexpr const char* REFLECT_DOT = "\U0001F535";  // blue
inline constexpr const char* REALIZE_LINE = "Realizing with Optimized Behavioral Traits";
inline constexpr const char* REALIZE_DOT = "\U0001F7E2";  // green


// "collapsed" or "plain".
std::string status_form(std::string_view host);
// Five lines: "<details><summary>{dot} {line}</summary>", "", body, "", "</details>" (no final newline).
std::string collapsed(std::string_view dot, std::string_view line, std::string_view body);
// The collapsed marker block and the plain marker line.
const std::string& MARKER_BLOCK();
const std::string& MARKER_PLAIN();
// The marker rule in the host's form (several lines, no final newline).
std::string marker_rule(std::string_view host = "claude_code");

// Every rules file a project may hold, in the order they are written; paths relative to the project
// folder (each host's own file as the host table gives it, and the shared AGENTS.md).
struct KnownRules {
    const char* host;
    const char* file;
};
inline constexpr KnownRules KNOWN_RULES[] = {
    {"claude_code", "CLAUDE.md"},
    {"cursor", ".cursor/rules/quarn.mdc"},
    {"agents", "AGENTS.md"},
    {"copilot", ".github/copilot-instructions.md"},
};

// The host's rules file in the project folder (AGENTS.md for any host not in the table).
std::string rules_path(const std::string& workspace, std::string_view host);
// The host's own file first, then every other known rules file that exists in the project.
std::vector<std::string> rules_targets(const std::string& workspace, std::string_view host);
// Which host's form a file receives: .mdc is Cursor's, CLAUDE.md Claude Code's,
// copilot-instructions.md Copilot's, anything else the given default.
std::string host_of_target(const std::string& target, std::string_view default_host);

// The label after each trait: "standing · seen in {n} conversations", "repeated within one
// conversation" or "observed once".
std::string tier(std::int64_t n_sessions, bool repeats_within_a_session, int min_sessions = PROMOTION_SESSIONS);

struct CompiledBlock {
    std::string text;              // the block, ending with one newline
    std::vector<std::string> ids;  // ids (and candidate keys) that reached it, each once, in order
};

// The rules block for the catalogue. Never fails on a catalogue that loaded.
CompiledBlock compile_rules(const Catalog& catalog, int min_sessions = PROMOTION_SESSIONS,
                            std::string_view host = "claude_code");

// Ids of patterns with n_sessions >= the threshold (catalogue order), then of such preserves.
std::vector<std::string> standing_ids(const Catalog& catalog, int min_sessions = PROMOTION_SESSIONS);

// Writes the block into the file between its markers (or after its text, or as a new file with
// Cursor's front matter for the host "cursor"); hand-written bytes are kept exactly. Returns the
// file. Throws FileError (or another QuarnError) when the file cannot be read or written.
std::string write_rules(const std::string& target, std::string_view block, std::string_view host);

struct CompileReport {
    bool written = false;
    std::string target;                // the first file written, or empty
    std::vector<std::string> targets;  // every file written
    std::vector<std::string> ids;      // the written ids
    std::string reason;                // why nothing (or not everything) was written

    // {written, target, targets, ids, reason}
    Json to_json() const;
    // "constraint written to {target}" or "constraint not written: {reason}".
    std::string line() const;
};

inline constexpr const char* NOT_ON_THIS_MACHINE = "the project this session ran in is not on this machine";

// After a disposal: compiled/rules.md in the Claude Code form, then every rules file of the
// session's project; the event `compiled` (automatic) when any file was written.
CompileReport auto_compile(const Store& store, const Session& session, const Catalog& catalog);
// At installation: the same for the given hosts' rules files in the project (event `compiled`
// with cause "install"). Throws what load_catalog throws.
CompileReport compile_into(const Store& store, const std::string& workspace, const std::vector<std::string>& hosts);

struct TraitLabel {
    std::string id;
    std::string name;
    std::string sign;  // "lesson", "negative" or "positive"

    Json to_json() const;  // {id, name, sign}
};
// One label per written id (two for a rule id that has both a pattern and a preserve).
std::vector<TraitLabel> trait_labels(const Catalog& catalog, const std::vector<std::string>& ids);

}  // namespace quarn
