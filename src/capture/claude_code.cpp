/*
 * Turns Claude Code JSONL transcripts into a Session. feed parses each line in place with
 * simdjson, fields_of gathers the top-level members a record needs, and Reader::record applies it
 * to one walk state. That state drops repeated uuids and sidechain records, keeps session
 * metadata, merges consecutive assistant records into one pending turn, and attaches tool results
 * to the open turn or the last assistant turn. A resumable read stores a ClaudeReadPoint: the
 * offset, the file's device and inode, SHA-256 digests of the first bytes and of the bytes before
 * the offset, and the Reader's state as JSON. A later read checks these, restores the Reader, and
 * parses only the bytes that follow. Within one Reader, record is called once per line in file
 * order, then finish once.
 */
#include "capture/claude_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "capture/blocks.hpp"
#include "capture/blocks_simd.hpp"
#include "util/json_simd.hpp"
#include "capture/jsonl.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// str reads with value_unsafe, which skips the type check, so every caller tests is_string first.
bool is_string(const element& e) { return e.type() == element_type::STRING; }
std::string_view str(const element& e) { return e.get_string().value_unsafe(); }

// The member of an object (the last one when the key repeats), or nothing.
std::optional<element> member(const element& obj, std::string_view key) {
    // A non-object gives nothing. Every field is scanned, so a repeated key yields its last value,
    // and each lookup costs the number of members.
    if (obj.type() != element_type::OBJECT) return std::nullopt;
    std::optional<element> found;
    for (auto field : object_of(obj)) {
        if (field.key == key) found = field.value;
    }
    return found;
}

bool skipped_type(std::string_view type) {
    for (std::string_view t : CLAUDE_SKIP_TYPES) {
        if (type == t) return true;
    }
    return false;
}

// A prefix match: the marker must open the already stripped and joined text, not merely appear
// inside it.
bool interrupted_text(std::string_view text) {
    for (std::string_view m : INTERRUPT_MARKERS) {
        if (starts_with(text, m)) return true;
    }
    return false;
}

// The top-level fields of a record that the reader uses, gathered in one pass over its members.
struct Record {
    // A member stays empty when its key is absent. A repeated key keeps its last value, as member
    // does.
    std::optional<element> type, uuid, session_id, cwd, version, entrypoint, sidechain, message, tool_use_result,
        summary, custom_title, is_meta, compact_summary, origin, prompt_source;
};

Record fields_of(const element& root) {
    Record r;
    for (auto field : object_of(root)) {
        std::string_view k = field.key;
        // Switching on the key length first rejects most keys with one size comparison before any
        // string compare. For example, "toolUseResult" has 13 characters and is only compared in
        // case 13.
        switch (k.size()) {
            case 3:
                if (k == "cwd") r.cwd = field.value;
                break;
            case 4:
                if (k == "type") r.type = field.value;
                else if (k == "uuid") r.uuid = field.value;
                break;
            case 6:
                if (k == "isMeta") r.is_meta = field.value;
                else if (k == "origin") r.origin = field.value;
                break;
            case 7:
                if (k == "version") r.version = field.value;
                else if (k == "message") r.message = field.value;
                else if (k == "summary") r.summary = field.value;
                break;
            case 9:
                if (k == "sessionId") r.session_id = field.value;
                break;
            case 10:
                if (k == "entrypoint") r.entrypoint = field.value;
                break;
            case 11:
                if (k == "isSidechain") r.sidechain = field.value;
                else if (k == "customTitle") r.custom_title = field.value;
                break;
            case 12:
                if (k == "promptSource") r.prompt_source = field.value;
                break;
            case 13:
                if (k == "toolUseResult") r.tool_use_result = field.value;
                break;
            case 16:
                if (k == "isCompactSummary") r.compact_summary = field.value;
                break;
            default: break;
        }
    }
    return r;
}

// Only a JSON boolean true counts; the string "true" or the number 1 is false.
bool is_true(const std::optional<element>& v) {
    return v && v->type() == element_type::BOOL && v->get_bool().value_unsafe();
}

// A user record the host wrote itself: a note it adds (hook feedback, the expansion of a slash
// command, a system reminder: isMeta), the summary that continues a compacted conversation, or the
// notice of a finished background task.
bool host_record(const Record& r) {
    // Any one of these marks makes the record the host's. user() then gives it ROLE_HOST and never
    // scans it for paths.
    if (is_true(r.is_meta) || is_true(r.compact_summary)) return true;
    if (r.prompt_source && is_string(*r.prompt_source) && str(*r.prompt_source) == "system") return true;
    if (r.origin && r.origin->type() == element_type::OBJECT) {
        std::optional<element> kind = member(*r.origin, "kind");
        if (kind && is_string(*kind) && str(*kind) == "task-notification") return true;
    }
    return false;
}

// A user text that is the host's echo of a command it ran itself rather than a request to the
// agent: a local command's output or caveat, or a built-in command such as /compact or /clear.
// A slash command whose expansion is sent to the agent (/init, /review, a project's own
// commands) is the person's request.
bool host_echo(std::string_view text) {
    for (std::string_view m : CLAUDE_HOST_ECHOES) {
        if (starts_with(text, m)) return true;
    }
    static constexpr std::string_view NAME = "<command-name>/";
    const std::size_t at = text.find(NAME);
    // The command name counts only when its tag begins within the first 256 bytes. For
    // "<command-name>/clear</command-name>", at is 0, from is 15, end is the '<' of the closing
    // tag, and name is "clear", which is then looked up in CLAUDE_LOCAL_COMMANDS.
    if (at == std::string_view::npos || at > 256) return false;
    const std::size_t from = at + NAME.size();
    const std::size_t end = text.find('<', from);
    if (end == std::string_view::npos) return false;
    const std::string_view name = text.substr(from, end - from);
    for (std::string_view c : CLAUDE_LOCAL_COMMANDS) {
        if (name == c) return true;
    }
    return false;
}

void append_joined(std::string& into, std::string_view piece, std::string_view sep) {
    // Empty pieces are skipped, and the separator goes only between non-empty pieces. Starting
    // from "", appending "a", then "", then "b" with "\n" gives "a\nb".
    if (piece.empty()) return;
    if (!into.empty()) into.append(sep);
    into.append(piece);
}

// The walk over the kept records of one file.
class Reader {
public:
    explicit Reader(std::string fallback_id) : fallback_id_(std::move(fallback_id)) {}

    // The order of steps matters. The uuid check runs first, so a re-appended copy updates
    // nothing. session_fields runs before the type, sidechain and message filters, so records that
    // make no turn (title, summary, sidechain) still set the session id, cwd and titles.
    void record(const element& root) {
        Record r = fields_of(root);

        if (r.uuid && is_string(*r.uuid) && !str(*r.uuid).empty()) {
            // After a compaction the host re-appends earlier records with the same uuid; read in
            // file order they would land in a later turn, so the first occurrence is the record.
            if (!seen_uuids_.emplace(str(*r.uuid)).second) return;
        }
        session_fields(r);

        // A record counts in a tally only when isSidechain is a boolean. Records without it are in
        // neither count, and callers use the counts to tell a file made only of sidechain records.
        const bool flagged = r.sidechain && r.sidechain->type() == element_type::BOOL;
        const bool sidechain = flagged && r.sidechain->get_bool().value_unsafe();
        if (flagged) ++(sidechain ? counts_.sidechain : counts_.main);

        // A missing or non-string type becomes empty, which matches neither "user" nor
        // "assistant", so such a record adds no turn.
        std::string_view type = r.type && is_string(*r.type) ? str(*r.type) : std::string_view();
        if (r.type && is_string(*r.type) && skipped_type(type)) return;
        if (sidechain) return;
        if (!r.message || r.message->type() != element_type::OBJECT) return;

        if (type == "user") {
            user(*r.message, r.tool_use_result, host_record(r));
        } else if (type == "assistant") {
            assistant(*r.message);
        }
    }

    const SidechainCounts& counts() const { return counts_; }

    // Turns no later record can change: a tool result joins the open turn or the last reply.
    std::uint64_t frozen() const {
        // The result is the index of the last assistant turn, or the number of finished turns when
        // there is none. With finished turns user 0, assistant 1, user 2, it returns 1: turn 0 is
        // fixed, while turn 1 may still receive outcomes.
        return static_cast<std::uint64_t>(last_assistant_ >= 0 ? last_assistant_ : static_cast<std::int64_t>(turns_.size()));
    }

    // Everything the reader carries from one record to the next, but the turns, as one line of
    // JSON (written as it goes: a long session has tens of thousands of record ids).
    std::string state() const {
        std::string out;
        // The reservation guesses 64 bytes per uuid or tool entry plus room for the scalars, which
        // avoids repeated growth on sessions with many ids.
        out.reserve(64 * (seen_uuids_.size() + tool_names_.size()) + 256);
        JsonStreamWriter w(out, -1);
        w.begin_object();
        w.member("session_id", session_id_);
        w.member("cwd", cwd_);
        w.member("version", version_);
        w.member("entrypoint", entrypoint_);
        w.key("custom_title");
        // Writing null for an unset title lets restore tell "never set" apart from a title record
        // whose text was blank.
        custom_title_ ? w.value(*custom_title_) : w.null();
        w.key("summary");
        summary_ ? w.value(*summary_) : w.null();
        w.member("sidechain", static_cast<std::int64_t>(counts_.sidechain));
        w.member("main", static_cast<std::int64_t>(counts_.main));
        w.key("uuids");
        w.begin_array();
        for (const std::string& u : seen_uuids_) w.value(u);
        w.end_array();
        w.key("tool_names");
        // The map is flattened into alternating id and name strings. restore pairs them back up in
        // the same order.
        w.begin_array();  // id, name, id, name, ...
        for (const auto& [id, name] : tool_names_) {
            w.value(id);
            w.value(name);
        }
        w.end_array();
        // Only the number of finished turns is stored. The turns themselves come back through
        // restore's argument, which is checked against this count and the pending flag.
        w.member("turns", static_cast<std::int64_t>(turns_.size()));
        w.member("pending", pending_.has_value());
        w.member("last_assistant", last_assistant_);
        w.end_object();
        return out;
    }

    // The reader as it stood at `state`, with `turns` as the session of that read holds them (the
    // open turn last, finished). False when they do not fit together.
    bool restore(std::string_view state, std::vector<Turn> turns) {
        // Members are assigned as they are read, so a false return can leave the reader
        // half-restored. read_claude_code_resuming replaces it with a fresh Reader in that case.
        simdjson::dom::parser parser;
        simdjson::padded_string text(state);
        element root;
        if (parser.parse(text).get(root) || root.type() != element_type::OBJECT) return false;
        auto text_at = [&](std::string_view key, std::string& into) {
            std::optional<element> v = member(root, key);
            if (!v || !is_string(*v)) return false;
            into = std::string(str(*v));
            return true;
        };
        // A missing key fails, while null succeeds and leaves the optional as it was: empty on a
        // fresh Reader.
        auto optional_at = [&](std::string_view key, std::optional<std::string>& into) {
            std::optional<element> v = member(root, key);
            if (!v) return false;
            if (v->type() == element_type::NULL_VALUE) return true;
            if (!is_string(*v)) return false;
            into = std::string(str(*v));
            return true;
        };
        // Only INT64 values are accepted, which is what state() writes for these members.
        auto whole_at = [&](std::string_view key, std::int64_t& into) {
            std::optional<element> v = member(root, key);
            if (!v || v->type() != element_type::INT64) return false;
            into = v->get_int64().value_unsafe();
            return true;
        };
        std::int64_t sidechain = 0, main = 0, finished = 0;
        std::optional<element> pending = member(root, "pending");
        std::optional<element> uuids = member(root, "uuids");
        std::optional<element> names = member(root, "tool_names");
        if (!text_at("session_id", session_id_) || !text_at("cwd", cwd_) || !text_at("version", version_) ||
            !text_at("entrypoint", entrypoint_) || !optional_at("custom_title", custom_title_) ||
            !optional_at("summary", summary_) || !whole_at("sidechain", sidechain) || !whole_at("main", main) ||
            !whole_at("turns", finished) || !whole_at("last_assistant", last_assistant_) || !pending ||
            pending->type() != element_type::BOOL || !uuids || uuids->type() != element_type::ARRAY || !names ||
            names->type() != element_type::ARRAY) {
            return false;
        }
        const bool open = pending->get_bool().value_unsafe();
        // The turns given must match the saved counts. With turns 5 and pending true, exactly 6
        // turns are expected and the last becomes pending_. last_assistant_ may be -1 but must
        // point below the finished count.
        if (finished < 0 || sidechain < 0 || main < 0 || last_assistant_ >= finished ||
            turns.size() != static_cast<std::size_t>(finished) + (open ? 1 : 0)) {
            return false;
        }
        counts_.sidechain = static_cast<std::size_t>(sidechain);
        counts_.main = static_cast<std::size_t>(main);
        for (element u : array_of(*uuids)) {
            if (!is_string(u)) return false;
            seen_uuids_.emplace(str(u));
        }
        std::optional<std::string_view> id;
        // Strings pair up as id then name, and a trailing id without a name is ignored. The views
        // point into the parser's document, which outlives this loop.
        for (element n : array_of(*names)) {
            if (!is_string(n)) return false;
            if (!id) {
                id = str(n);
            } else {
                tool_names_[std::string(*id)] = std::string(str(n));
                id.reset();
            }
        }
        if (open) {
            // Finishing a turn only drops repeated paths, which finishing it again does too.
            pending_ = std::move(turns.back());
            turns.pop_back();
        }
        turns_ = std::move(turns);
        return true;
    }

    // finish moves the turns out, so it is called once, as the last step. It closes any open
    // assistant turn first, so that turn is included.
    Session finish() {
        finish_pending();
        Session s;
        s.host = HOST_CLAUDE_CODE;
        s.session_id = session_id_.empty() ? fallback_id_ : session_id_;
        s.workspace = cwd_;
        // The title falls back from a non-empty custom title, to a non-empty summary, to the last
        // folder of cwd. With cwd "/home/u/proj/", the title is "proj".
        if (custom_title_ && !custom_title_->empty()) s.title = *custom_title_;
        else if (summary_ && !summary_->empty()) s.title = *summary_;
        else s.title = last_component(cwd_);
        s.turns = std::move(turns_);
        s.build_signature(HOST_CLAUDE_CODE, entrypoint_, version_, "");
        return s;
    }

private:
    static std::string last_component(std::string_view path) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        std::size_t slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }

    void session_fields(const Record& r) {
        // The first non-blank sessionId wins and is stored stripped. cwd instead follows the
        // latest non-empty value. version and entrypoint keep the first string seen, but an empty
        // string leaves them open for a later record.
        if (session_id_.empty() && r.session_id && is_string(*r.session_id) && !is_blank(str(*r.session_id))) {
            session_id_ = std::string(strip_view(str(*r.session_id)));
        }
        if (r.cwd && is_string(*r.cwd) && !str(*r.cwd).empty()) cwd_ = std::string(str(*r.cwd));
        if (version_.empty() && r.version && is_string(*r.version)) version_ = std::string(str(*r.version));
        if (entrypoint_.empty() && r.entrypoint && is_string(*r.entrypoint)) {
            entrypoint_ = std::string(str(*r.entrypoint));
        }
        if (r.type && is_string(*r.type)) {
            std::string_view type = str(*r.type);
            // A later title record replaces an earlier one even when its text is blank.
            if (type == "custom-title" && r.custom_title && is_string(*r.custom_title)) {
                custom_title_ = std::string(strip_view(str(*r.custom_title)));
            } else if (type == "summary" && r.summary && is_string(*r.summary)) {
                summary_ = std::string(strip_view(str(*r.summary)));
            }
        }
    }

    // A user record is either a batch of tool results or a prompt. When any tool_result block is
    // present, the text beside it is ignored and no turn is closed.
    void user(const element& message, const std::optional<element>& tool_use_result, bool from_host) {
        std::optional<element> content = member(message, "content");

        std::vector<ToolResult> results;
        if (content && content->type() == element_type::ARRAY) {
            for (element block : array_of(*content)) {
                if (block.type() != element_type::OBJECT) continue;
                std::optional<element> bt = member(block, "type");
                if (!bt || !is_string(*bt) || str(*bt) != "tool_result") continue;
                std::optional<ToolResult> r = tool_result_of(block);
                if (!r) {
                    // A result block with nothing to say still marks that the call returned.
                    r.emplace();
                    // A non-string id that is not null is turned into text with text_of_element,
                    // so the map lookup below can still match it.
                    std::optional<element> id = member(block, "tool_use_id");
                    if (id && id->type() != element_type::NULL_VALUE) {
                        r->tool_use_id = is_string(*id) ? std::string(str(*id)) : text_of_element(*id);
                    }
                }
                results.push_back(std::move(*r));
            }
        }

        if (!results.empty()) {
            for (ToolResult& r : results) {
                // Result blocks often carry no tool name. The name is taken from tool_names_,
                // which assistant() fills from the earlier tool_use blocks by id.
                if (!r.name.empty()) continue;
                auto it = tool_names_.find(r.tool_use_id);
                if (it != tool_names_.end()) r.name = it->second;
            }
            // toolUseResult sits at record level, so an interruption or stderr it reports applies
            // to every result of the record, not to one block.
            if (tool_use_result && tool_use_result->type() == element_type::OBJECT) {
                std::optional<element> interrupted = member(*tool_use_result, "interrupted");
                if (interrupted && interrupted->type() == element_type::BOOL && interrupted->get_bool().value_unsafe()) {
                    for (ToolResult& r : results) {
                        r.error = true;
                        r.status = "interrupted";
                    }
                }
                std::optional<element> stderr_v = member(*tool_use_result, "stderr");
                if (stderr_v && is_string(*stderr_v) && !is_blank(str(*stderr_v))) {
                    // stderr only fills excerpts that are still empty. It is cut to MAX_EXCERPT
                    // with cp_prefix.
                    std::string text = cp_prefix(strip_view(str(*stderr_v)), MAX_EXCERPT);
                    for (ToolResult& r : results) {
                        if (r.excerpt.empty()) r.excerpt = text;
                    }
                }
            }
            // Results go to the open assistant turn, or else to the last finished assistant turn.
            // They are dropped when neither exists, as at the very start of a session.
            Turn* target = pending_ ? &*pending_ : last_assistant();
            if (target) {
                for (ToolResult& r : results) target->outcomes.push_back(std::move(r));
            }
            return;  // text beside results is not a prompt; the pending turn stays open
        }

        std::string text;
        // The prompt text comes from a string content, or from the array's bare strings and "text"
        // blocks. Each piece is stripped and the pieces are joined with single newlines.
        if (content && is_string(*content)) {
            text = std::string(strip_view(str(*content)));
        } else if (content && content->type() == element_type::ARRAY) {
            for (element block : array_of(*content)) {
                std::string_view piece;
                if (is_string(block)) {
                    piece = str(block);
                } else if (block.type() == element_type::OBJECT) {
                    std::optional<element> bt = member(block, "type");
                    if (!bt || !is_string(*bt) || str(*bt) != "text") continue;
                    std::optional<element> t = member(block, "text");
                    if (!t || !is_string(*t)) continue;
                    piece = str(*t);
                } else {
                    continue;
                }
                append_joined(text, strip_view(piece), "\n");
            }
        }
        // An interruption note leaves the pending turn open, so the reply that continues after
        // it joins the same turn.
        if (text.empty() || interrupted_text(text)) return;

        // A real prompt or a host note closes the pending assistant turn first, so turn indices
        // follow file order.
        finish_pending();
        Turn t;
        // What the host wrote is kept where it stood, as the host's turn: it opens no exchange and
        // is never the person's words.
        if (from_host || host_echo(text)) {
            t.role = ROLE_HOST;
        } else {
            t.role = "user";
            t.paths = paths_in_text(text);
        }
        t.text = std::move(text);
        push(std::move(t));
    }

    // Consecutive assistant records, such as one per content block, are merged into the single
    // pending turn until a prompt or host text closes it. Text and thinking are joined with blank
    // lines, and the first non-empty model is kept.
    void assistant(const element& message) {
        std::optional<element> content = member(message, "content");
        if (!content || content->type() != element_type::ARRAY) return;

        std::string text, thinking;
        std::vector<ToolCall> calls;
        std::vector<std::string> paths;
        for (element block : array_of(*content)) {
            if (block.type() != element_type::OBJECT) continue;
            std::optional<element> bt = member(block, "type");
            if (!bt || !is_string(*bt)) continue;
            std::string_view type = str(*bt);
            if (type == "text") {
                std::optional<element> t = member(block, "text");
                if (t && is_string(*t)) append_joined(text, strip_view(str(*t)), "\n\n");
            } else if (type == "thinking" || type == "redacted_thinking") {
                std::optional<element> t = member(block, "thinking");
                // Thinking falls back to the block's "text" member when "thinking" is missing or
                // not truthy.
                if (!t || !truthy(*t)) t = member(block, "text");
                if (t && is_string(*t)) append_joined(thinking, strip_view(str(*t)), "\n\n");
            } else if (type == "tool_use") {
                std::optional<BlockCall> call = tool_call_of(block);
                if (!call) continue;
                // A repeated call id overwrites the earlier name, so later results take the latest
                // name given for that id.
                if (!call->call.id.empty()) tool_names_[call->call.id] = call->call.name;
                for (std::string& p : call->paths) paths.push_back(std::move(p));
                calls.push_back(std::move(call->call));
            }
        }
        // Paths from tool arguments come first, then paths named in the reply text. Repeats stay
        // in place until finish_pending dedupes them.
        for (std::string& p : paths_in_text(text)) paths.push_back(std::move(p));

        std::string model;
        std::optional<element> m = member(message, "model");
        if (m && is_string(*m)) model = std::string(str(*m));

        if (!pending_) {
            pending_.emplace();
            pending_->role = "assistant";
            pending_->text = std::move(text);
            pending_->thinking = std::move(thinking);
            pending_->tools = std::move(calls);
            pending_->paths = std::move(paths);
            pending_->model = std::move(model);
            return;
        }
        Turn& t = *pending_;
        append_joined(t.text, text, "\n\n");
        append_joined(t.thinking, thinking, "\n\n");
        for (ToolCall& c : calls) t.tools.push_back(std::move(c));
        for (std::string& p : paths) t.paths.push_back(std::move(p));
        if (t.model.empty()) t.model = std::move(model);
    }

    Turn* last_assistant() {
        // The pointer is into turns_ and is valid only until the next push. user() uses it at
        // once.
        if (last_assistant_ < 0) return nullptr;
        return &turns_[static_cast<std::size_t>(last_assistant_)];
    }

    void finish_pending() {
        if (!pending_) return;
        // dedupe also drops empty strings, keeping first occurrences in order.
        pending_->paths = dedupe(pending_->paths);
        push(std::move(*pending_));
        pending_.reset();
    }

    void push(Turn t) {
        // A turn's index is its position in turns_. Only assistant turns move last_assistant_, so
        // a later user or host turn does not redirect where results attach.
        t.index = static_cast<std::int64_t>(turns_.size());
        if (t.role == "assistant") last_assistant_ = t.index;
        turns_.push_back(std::move(t));
    }

    std::string fallback_id_;
    SidechainCounts counts_;
    // Each uuid seen stays here for the whole read and is carried in state(), so copies appended
    // after a resumption point are still recognised.
    std::unordered_set<std::string> seen_uuids_;
    std::unordered_map<std::string, std::string> tool_names_;
    std::vector<Turn> turns_;
    // The assistant turn still collecting records. It is absent until the first assistant record
    // and after each prompt.
    std::optional<Turn> pending_;
    std::int64_t last_assistant_ = -1;

    std::string session_id_, cwd_, version_, entrypoint_;
    std::optional<std::string> custom_title_, summary_;
};

// Feeds every record of a text whose padding lies beyond its end (the buffer must stay alive for
// the call) to the reader. A line with undecodable bytes is read with those bytes replaced by
// U+FFFD, as a lenient text reader gives it.
void feed(Reader& reader, std::string_view all) {
    // One parser is reused across lines. Passing false means the parser needs no copy, since the
    // buffer's padding lies past every line.
    simdjson::dom::parser parser;
    for_each_line(all, [&](std::string_view raw) {
        std::string_view line = strip_view(raw);
        if (line.empty() || line.front() != '{') return true;
        // The buffer's padding lies beyond every line, so each one is parsed where it stands.
        element root;
        auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(root);
        // Only a UTF-8 error gets a second attempt, on a sanitized and padded copy. Any other
        // parse error, and any top-level value that is not an object, skips the line silently.
        if (error == simdjson::UTF8_ERROR) {
            simdjson::padded_string clean(sanitize_utf8(line));
            std::string_view cleaned(clean.data(), clean.size());
            cleaned = strip_view(cleaned);
            if (cleaned.empty() || cleaned.front() != '{') return true;
            if (parser.parse(clean).get(root)) return true;
            if (root.type() == element_type::OBJECT) reader.record(root);
            return true;
        }
        if (error) return true;
        if (root.type() == element_type::OBJECT) reader.record(root);
        return true;
    });
}

Session read_buffer(std::string_view all, const std::string& fallback_id, SidechainCounts* counts = nullptr) {
    // A byte-order mark is only stripped at the very start, so the first line still begins with
    // '{' and is not skipped.
    if (starts_with(all, "\xEF\xBB\xBF")) all.remove_prefix(3);  // a byte-order mark is no record
    Reader reader(fallback_id);
    feed(reader, all);
    if (counts) *counts = reader.counts();
    return reader.finish();
}

// The digests of a read point: of the first bytes, and of the bytes just before the offset.
constexpr std::size_t POINT_WINDOW = 4096;

// The bytes of the file from `from` to `to`, fewer when the file ends sooner.
// (The file may have shrunk meanwhile: what is there is read.)
std::optional<std::string> read_between(int fd, std::uint64_t from, std::uint64_t to) {
    // The file may have shrunk, so the result can be shorter than to minus from. Callers compare
    // the length where it matters.
    return read_range(fd, from, static_cast<std::size_t>(to - from));
}

std::optional<std::string> digest_of_range(int fd, std::uint64_t from, std::uint64_t to) {
    std::optional<std::string> bytes = read_between(fd, from, to);
    // A short read gives nothing, and nothing never equals a stored digest. A file that shrank
    // below the point therefore never matches.
    if (!bytes || bytes->size() != to - from) return std::nullopt;
    return sha256_hex(*bytes);
}

}  // namespace

std::string claude_encoded_cwd(const std::string& workspace) {
    // The path is resolved first, then every separator and colon becomes a dash: "/home/u/proj"
    // gives "-home-u-proj", and "C:\x" gives "C--x".
    std::string out = resolve_path(workspace);
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == ':') c = '-';
    }
    return out;
}

bool claude_is_subagent_name(std::string_view file_name) noexcept { return starts_with(file_name, "agent-"); }

// The folder is the projects root joined with the encoded workspace. Sub-agent files and anything
// that is not a regular file are left out, in the order list_names gives.
std::vector<std::string> claude_discover(const std::string& workspace, const Settings& settings) {
    std::vector<std::string> out;
    std::string dir = path_join(settings.claude_projects_root(), claude_encoded_cwd(workspace));
    for (const std::string& name : list_names(dir, ".jsonl")) {
        if (claude_is_subagent_name(name)) continue;
        std::string path = path_join(dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(path));
    }
    return out;
}

bool claude_looks_like(const Json& record) {
    if (!record.is_object()) return false;
    auto type = record.find("type");
    if (type == record.end() || !type->is_string()) return false;
    const std::string& t = type->get_ref<const std::string&>();
    // A user or assistant record needs an object message and no top-level role; the role key is
    // what Cursor records carry. Any type listed in CLAUDE_SKIP_TYPES is recognised as well.
    if (t == "user" || t == "assistant") {
        auto message = record.find("message");
        return message != record.end() && message->is_object() && !record.contains("role");
    }
    for (std::string_view s : CLAUDE_SKIP_TYPES) {
        if (t == s) return true;
    }
    return false;
}

// The whole file is loaded into a padded buffer so feed can parse each line in place. The file
// stem is the session id when no record gives one.
Session read_claude_code(const std::string& path, SidechainCounts* counts) {
    PaddedBuffer buffer;
    std::string error;
    if (!load_padded(path, buffer, error)) {
        throw FileError("could not read " + path + ": " + error + ".");
    }
    return read_buffer(buffer.view(), file_stem(path), counts);
}

std::string ClaudeReadPoint::to_text() const {
    // The JSON is built by hand. state and note are inserted as raw text, so they must already be
    // JSON objects, and an empty one becomes {} so that from_text, which requires state to be an
    // object, accepts it back.
    std::string out = "{\"offset\": " + std::to_string(offset) + ", \"device\": " + std::to_string(device) +
                      ", \"inode\": " + std::to_string(inode) + ", \"head\": " + json_quote(head) +
                      ", \"tail\": " + json_quote(tail) + ", \"frozen\": " + std::to_string(frozen) +
                      ", \"state\": ";
    out += state.empty() ? std::string("{}") : state;
    out += ", \"note\": ";
    out += note.empty() ? std::string("{}") : note;
    out += "}";
    return out;
}

std::optional<ClaudeReadPoint> ClaudeReadPoint::from_text(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    element root;
    if (parser.parse(padded).get(root) || root.type() != element_type::OBJECT) return std::nullopt;
    ClaudeReadPoint p;
    // Counts may come back as UINT64 or INT64 depending on their size in simdjson. A negative
    // INT64 is rejected.
    auto whole = [&](std::string_view key, std::uint64_t& into) {
        std::optional<element> v = member(root, key);
        if (!v) return false;
        if (v->type() == element_type::UINT64) into = v->get_uint64().value_unsafe();
        else if (v->type() == element_type::INT64 && v->get_int64().value_unsafe() >= 0)
            into = static_cast<std::uint64_t>(v->get_int64().value_unsafe());
        else return false;
        return true;
    };
    std::optional<element> head = member(root, "head"), tail = member(root, "tail"), state = member(root, "state"),
                           note = member(root, "note");
    // An offset of 0 is rejected because to_text of a default point writes 0, meaning no point. A
    // note that is missing or not an object is allowed and stays empty.
    if (!whole("offset", p.offset) || !whole("device", p.device) || !whole("inode", p.inode) ||
        !whole("frozen", p.frozen) || !head ||
        !is_string(*head) || !tail || !is_string(*tail) || !state || state->type() != element_type::OBJECT ||
        p.offset == 0) {
        return std::nullopt;
    }
    p.head = std::string(str(*head));
    p.tail = std::string(str(*tail));
    p.state = simdjson::minify(*state);
    if (note && note->type() == element_type::OBJECT) p.note = simdjson::minify(*note);
    return p;
}

Session read_claude_code_resuming(const std::string& path, const ClaudeReadPoint* from, std::vector<Turn> turns,
                                  ClaudeReadPoint& after, SidechainCounts* counts, bool* resumed) {
    // Both outputs are reset first, so an early throw leaves no resumption and no stale point.
    if (resumed) *resumed = false;
    after = ClaudeReadPoint();
    ClosingFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) throw FileError("could not read " + path + ": " + std::strerror(errno) + ".");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The window is min(n, 4096). At offset 1000 both digests cover bytes 0 to 1000. At offset
    // 10000 the head covers 0 to 4096 and the tail 5904 to 10000.
    const auto head_end = [](std::uint64_t n) { return std::min<std::uint64_t>(n, POINT_WINDOW); };

    // The point fits when the file is the same file, at least as long, with the same first bytes
    // and the same bytes before the point.
    Reader reader(file_stem(path));
    bool going_on = false;
    // The cheap identity and size checks come first. The digests, which read the file, are
    // computed only when they pass.
    if (from && from->device == static_cast<std::uint64_t>(st.st_dev) &&
        from->inode == static_cast<std::uint64_t>(st.st_ino) && from->offset <= size &&
        digest_of_range(file.fd, 0, head_end(from->offset)) == from->head &&
        digest_of_range(file.fd, from->offset - head_end(from->offset), from->offset) == from->tail) {
        going_on = reader.restore(from->state, std::move(turns));
        // restore may have written part of the state before failing, so a fresh Reader is put in
        // place and the whole file is read.
        if (!going_on) reader = Reader(file_stem(path));
    }

    // When the point does not fit, start is 0 and the given turns are discarded: the file is read
    // from the beginning.
    std::uint64_t start = going_on ? from->offset : 0;
    std::optional<std::string> bytes = read_between(file.fd, start, size);
    if (!bytes) throw FileError("could not read " + path + ": " + std::strerror(errno) + ".");
    PaddedBuffer buffer(*bytes);
    std::string_view text = buffer.view();
    // The mark is stripped only when reading from byte 0. A resumed read starts mid-file, where
    // those bytes would not be a mark.
    if (start == 0 && starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark is no record
    feed(reader, text);
    if (resumed) *resumed = going_on;

    // A point stands only after a whole last line: the session of this read is then exactly the
    // reader's turns, which a later read takes back from the stored session.
    const std::uint64_t end = start + bytes->size();
    // A point is made only after a final newline, because a partial last line may still be
    // growing. With no new bytes, the old point is re-made only when it was restored. A file
    // ending in an unfinished record gives no point, so the next read starts over.
    if (end > 0 && (bytes->empty() ? going_on : bytes->back() == '\n')) {
        after.offset = end;
        after.device = static_cast<std::uint64_t>(st.st_dev);
        after.inode = static_cast<std::uint64_t>(st.st_ino);
        after.head = digest_of_range(file.fd, 0, head_end(end)).value_or("");
        after.tail = digest_of_range(file.fd, end - head_end(end), end).value_or("");
        after.state = reader.state();
        after.frozen = reader.frozen();
        // When either digest cannot be taken, the whole point is dropped, rather than leaving one
        // with an empty digest.
        if (after.head.empty() || after.tail.empty()) after = ClaudeReadPoint();
    }
    if (counts) *counts = reader.counts();
    return reader.finish();
}

bool claude_point_is_current(const std::string& path, const ClaudeReadPoint& point) {
    ClosingFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || point.offset == 0) return false;
    const std::uint64_t end = point.offset;
    const std::uint64_t window = std::min<std::uint64_t>(end, POINT_WINDOW);
    // This needs the file to be exactly the point's size as well as the same file with the same
    // digests: any growth means it is no longer current.
    return point.device == static_cast<std::uint64_t>(st.st_dev) &&
           point.inode == static_cast<std::uint64_t>(st.st_ino) && static_cast<std::uint64_t>(st.st_size) == end &&
           digest_of_range(file.fd, 0, window) == point.head && digest_of_range(file.fd, end - window, end) == point.tail;
}

Session read_claude_code_text(std::string_view bytes, const std::string& fallback_id) {
    // The bytes are copied into a padded buffer because feed parses in place and needs padding
    // past the end. No sidechain counts are returned.
    PaddedBuffer buffer(bytes);
    return read_buffer(buffer.view(), fallback_id);
}

}  // namespace quarn
