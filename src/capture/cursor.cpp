/*
 * Turns a Cursor agent transcript, one JSON record per line, into a Session, and maps a workspace
 * to and from Cursor's per-project folder names. read_cursor parses each line in place and folds
 * consecutive assistant lines into one pending turn. A real prompt of the person closes that turn,
 * and tool results from tool lines or chrome lines are hung on the latest assistant turn.
 * cursor_workspace_of recovers the project folder with a Walk: it splits the folder name on dashes
 * and descends the real file system, matching sub-folders by their flattened names, and otherwise
 * falls back to absolute paths quoted in the transcript. With a state store, the title, model
 * settings and extra thinking and outcomes are added from cursor_state once the turns are final.
 */
#include "capture/cursor.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "capture/blocks.hpp"
#include "capture/blocks_simd.hpp"
#include "capture/cursor_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json_simd.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace quarn {

namespace {

const Regex& uuid_regex() {
    static const Regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", Regex::IGNORECASE);
    return re;
}

const Regex& user_query_regex() {
    // Non-greedy with DOTALL, so the first <user_query> pair is taken even when the prompt spans
    // lines, and a later pair is not swallowed into it.
    static const Regex re("<user_query>(.*?)</user_query>", Regex::DOTALL);
    return re;
}

const Regex& timestamp_regex() {
    // Used by is_chrome to delete every time-stamp element before testing what is left.
    static const Regex re("<timestamp>.*?</timestamp>", Regex::DOTALL);
    return re;
}

// An absolute path inside a JSON string: a double quote, "/", then at least two characters that
// are neither a double quote, a backslash nor white space.
const Regex& quoted_path_regex() {
    static const Regex re(R"re("(/[^"\\\s]{2,}))re");
    return re;
}

// Text with every byte that is no part of a valid UTF-8 sequence left out.
std::string drop_invalid_utf8(std::string_view text) {
    // Valid text is copied whole; the byte walk below runs only when something is broken.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The length a lead byte announces: 1 for ASCII, 2, 3 or 4 for the 110, 1110 and 11110
        // prefixes, and 0 for a stray continuation byte or a byte that starts no sequence.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Example: in "a\xC3(" the \xC3 announces 2 bytes, but "\xC3(" is not valid, so only \xC3
        // is dropped and "(" is kept on the next step, giving "a(". A sequence cut off by the end
        // of the text is dropped byte by byte the same way.
        if (n > 0 && i + n <= text.size() && is_valid_utf8(text.substr(i, n))) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

// The sub-folders of a folder keyed by their flattened names (several names may share a key;
// they keep name order). Nothing when the folder cannot be listed.
using FolderKeys = std::multimap<std::string, std::string>;

// Names are sorted before keying, so names that share a flattened key are tried in a fixed order.
// Any listing error makes the whole folder a dead end rather than giving a partial listing.
std::optional<FolderKeys> list_folder_keys(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code ec2;
        if (it->is_directory(ec2)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    FolderKeys keys;
    for (auto& n : names) keys.emplace(flatten_path(n), n);
    return keys;
}

// Depth-first decoding of a dash-split folder name against the real file system. parts is borrowed
// and must outlive the Walk. listings caches each folder's keys, failed ones included, so
// backtracking never lists a folder twice.
struct Walk {
    const std::vector<std::string>& parts;
    std::map<std::string, std::optional<FolderKeys>> listings;
    std::size_t budget = 4096;  // folder listings allowed, so crafted trees cannot stall a capture

    const std::optional<FolderKeys>& keys(const std::string& dir) {
        auto it = listings.find(dir);
        if (it == listings.end()) {
            // Once the budget is spent, each folder not yet listed is cached as a dead end, so the
            // search ends without a result instead of listing further.
            if (budget == 0) it = listings.emplace(dir, std::nullopt).first;
            else {
                --budget;
                it = listings.emplace(dir, list_folder_keys(dir)).first;
            }
        }
        return it->second;
    }

    // Consumes parts[i..] below `dir`, longest run first; on a dead end the next shorter run is
    // tried, so only complete decodes succeed.
    std::optional<std::string> from(const std::string& dir, std::size_t i) {
        // Consuming every part while still at "/" would mean no folder was matched, and that
        // counts as no decode.
        if (i == parts.size()) return dir == "/" ? std::nullopt : std::optional<std::string>(dir);
        const std::optional<FolderKeys>& k = keys(dir);
        if (!k) return std::nullopt;
        // Example: parts [Users, ann, my, app] at "/" try "Users-ann-my-app" down to "Users".
        // Below /Users they try "ann-my-app", "ann-my", then "ann". Below /Users/ann, "my-app"
        // matches a folder named "my-app" or "my.app", since both flatten to that key.
        for (std::size_t len = parts.size() - i; len >= 1; --len) {
            std::string run = parts[i];
            for (std::size_t j = i + 1; j < i + len; ++j) run += "-" + parts[j];
            auto [lo, hi] = k->equal_range(run);
            std::vector<std::string> names;
            for (auto it = lo; it != hi; ++it) names.push_back(it->second);
            for (const std::string& name : names) {
                std::string next = dir == "/" ? "/" + name : dir + "/" + name;
                if (auto found = from(next, i + len)) return found;
            }
        }
        return std::nullopt;
    }
};

// Splits on "-" and drops empty pieces: "a--b-" gives [a, b] and an empty name gives nothing. Walk
// rebuilds runs with single dashes, so a folder whose flattened name holds a double dash is never
// matched there and is left to the transcript-path fallback.
std::vector<std::string> split_dashes(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t d = name.find('-', start);
        if (d == std::string_view::npos) d = name.size();
        if (d > start) parts.emplace_back(name.substr(start, d - start));
        start = d + 1;
    }
    return parts;
}

// Gives "/" for a top-level path and for text with no slash, so an ancestor climb in
// cursor_workspace_of always ends at "/".
std::string parent_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// A lone "/" is kept, so the root never becomes empty.
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}


// What one transcript line carries.
struct LineContent {
    std::vector<std::string> texts;
    std::vector<std::string> thinking;
    std::vector<ToolCall> calls;
    std::vector<std::string> call_paths;
    std::vector<ToolResult> results;
};

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string string_field(element obj, std::string_view key) {
    return std::string(string_member(obj, key).value_or(std::string_view()));
}

// Plain string content becomes one text, kept untrimmed; array content is read block by block, and
// blocks of other types are ignored. names is shared across all lines of a transcript: each
// tool_use records its id's name, so a nameless tool_result on a later line gets the name of the
// call it answers. A result whose call was never seen stays unnamed.
LineContent read_content(std::optional<element> content, std::unordered_map<std::string, std::string>& names) {
    LineContent lc;
    if (!content) return lc;
    if (content->type() == element_type::STRING) {
        lc.texts.emplace_back(content->get_string().value_unsafe());
        return lc;
    }
    if (content->type() != element_type::ARRAY) return lc;
    const simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (element block : blocks) {
        if (block.type() != element_type::OBJECT) continue;
        const std::string type = string_field(block, "type");
        if (type == "text") {
            std::string t = trim(string_field(block, "text"));
            if (!t.empty()) lc.texts.push_back(std::move(t));
        } else if (type == "thinking" || type == "redacted_thinking") {
            std::string t = trim(string_field(block, "thinking"));
            // A block whose "thinking" is blank is read from "text" instead.
            if (t.empty()) t = trim(string_field(block, "text"));
            if (!t.empty()) lc.thinking.push_back(std::move(t));
        } else if (type == "tool_use") {
            if (std::optional<BlockCall> bc = tool_call_of(block)) {
                if (!bc->call.id.empty()) names[bc->call.id] = bc->call.name;
                lc.call_paths.insert(lc.call_paths.end(), bc->paths.begin(), bc->paths.end());
                lc.calls.push_back(std::move(bc->call));
            }
        } else if (type == "tool_result") {
            if (std::optional<ToolResult> r = tool_result_of(block)) {
                if (r->name.empty()) {
                    auto it = names.find(r->tool_use_id);
                    if (it != names.end()) r->name = it->second;
                }
                lc.results.push_back(std::move(*r));
            }
        }
    }
    return lc;
}

// Skips empty pieces, so no stray blank-line separators appear at either end.
void append_joined(std::string& into, const std::string& piece) {
    if (piece.empty()) return;
    into = into.empty() ? piece : into + "\n\n" + piece;
}

}  // namespace

// Example: "/Users/ann/my.app", once links are resolved, gives "Users-ann-my.app"; only slashes
// change, unlike in flatten_path.
std::string cursor_encoded_workspace(const std::string& workspace) {
    std::string p = resolve_path(workspace);
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    for (char& c : p) {
        if (c == '/') c = '-';
    }
    return p;
}

std::string flatten_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Example: "/home/zoë/x" gives "home-zo--x": the slashes become "-", and "ë", two bytes,
        // becomes a single "-".
        out += '-';
        // One "-" per character: skip the continuation bytes of a multi-byte sequence.
        ++i;
        // Only a lead byte (0xC0 or above) skips the continuation bytes after it; a stray
        // continuation byte on its own still yields its own "-".
        if (c >= 0xC0) {
            while (i < path.size() && (static_cast<unsigned char>(path[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::vector<std::string> cursor_transcripts_roots(const std::string& workspace, const Settings& settings) {
    // The setting replaces both derived names; it is returned even if it does not exist.
    if (!settings.cursor_transcripts.empty()) return {settings.cursor_transcripts};
    const std::string base = path_join(settings.home, ".cursor/projects");
    const std::string encoded = cursor_encoded_workspace(workspace);
    const std::string flat = flatten_path(resolve_path(workspace));
    std::vector<std::string> roots{path_join(path_join(base, encoded), "agent-transcripts")};
    // Both names are tried because the encoded form keeps characters such as "." that the
    // flattened form turns into "-". For "/Users/ann/my.app" the roots are the Users-ann-my.app
    // folder, then the Users-ann-my-app folder.
    if (flat != encoded) roots.push_back(path_join(path_join(base, flat), "agent-transcripts"));
    return roots;
}

std::string cursor_transcripts_root(const std::string& workspace, const Settings& settings) {
    std::vector<std::string> roots = cursor_transcripts_roots(workspace, settings);
    for (const std::string& r : roots) {
        if (dir_exists(r)) return r;
    }
    // When no root exists, the first candidate is still returned, so callers always get a path;
    // cursor_discover then finds nothing under it.
    return roots.front();
}

bool cursor_looks_like(const Json& record) {
    if (!record.is_object()) return false;
    const Json* role = member(record, "role");
    if (!role || !role->is_string() || is_blank(role->get_ref<const std::string&>())) return false;
    const Json* message = member(record, "message");
    return (message && message->is_object()) || record.contains("content");
}

std::vector<std::string> cursor_discover(const std::string& workspace, const Settings& settings) {
    std::vector<std::string> out;
    const std::string root = cursor_transcripts_root(workspace, settings);
    if (!dir_exists(root)) return out;
    for (const std::string& chat : list_names(root)) {
        // The "subagents" entry is skipped, and each chat folder's files are kept only if they
        // still exist as files.
        if (chat == "subagents") continue;
        const std::string dir = path_join(root, chat);
        if (!dir_exists(dir)) continue;
        for (const std::string& name : list_names(dir, ".jsonl")) {
            std::string p = path_join(dir, name);
            if (file_exists(p)) out.push_back(std::move(p));
        }
    }
    return out;
}

std::string composer_id_for(const std::string& path) {
    fs::path p(path);
    std::string stem = p.stem().string();
    // Matching is case-insensitive. A UUID file name wins over a UUID parent folder, so a file
    // named by its chat id keeps that id wherever it lies.
    if (uuid_regex().test(stem)) return stem;
    std::string parent = p.parent_path().filename().string();
    if (uuid_regex().test(parent)) return parent;
    return stem;
}

std::string spoken_user_text(std::string_view text) {
    if (text.empty()) return "";
    // Example: "<timestamp>t</timestamp><user_query> fix it </user_query>" gives "fix it".
    if (std::optional<RegexMatch> m = user_query_regex().search(text)) return trim(m->view(text, 1));
    return trim(text);
}

bool is_chrome(std::string_view raw) {
    const std::string text = trim(raw);
    if (text.empty()) return true;
    for (std::string_view prefix : {"<dynamic_tools>", "<agent_skills>", "<system_reminder>"}) {
        if (starts_with(text, prefix)) return true;
    }
    // The time-stamp test applies only when no <user_query> appears; then every time-stamp element
    // is deleted and the rest must be blank. For example, "<timestamp>t</timestamp>" is chrome,
    // while "<timestamp>t</timestamp> hi" is not.
    if (starts_with(text, "<timestamp>") && text.find("<user_query>") == std::string::npos) {
        return is_blank(timestamp_regex().replace(text, ""));
    }
    return false;
}

std::string cursor_workspace_of(const std::string& transcript_path) {
    std::optional<std::string> bytes;
    try {
        // A transcript that cannot be read still gets the folder-name decode; only the path
        // fallback needs its bytes.
        bytes = read_file(transcript_path);
    } catch (const FileError&) {
    }
    return cursor_workspace_of(transcript_path, bytes);
}

std::string cursor_workspace_of(const std::string& transcript_path, const std::optional<std::string>& bytes) {
    fs::path p(transcript_path);
    // The transcript lies at {projects}/{name}/agent-transcripts/{chat}/{file}, so the third
    // parent up is the folder whose name is decoded.
    const std::string encoded = p.parent_path().parent_path().parent_path().filename().string();
    if (encoded.empty()) return "";

    const std::vector<std::string> parts = split_dashes(encoded);
    if (!parts.empty()) {
        Walk walk{parts, {}};
        if (std::optional<std::string> found = walk.from("/", 0)) return *found;
    }

    // The transcript's own absolute paths, and their ancestors, whose flattened form is the name.
    if (!bytes) return "";
    // Invalid bytes are removed first, so the path pattern runs over UTF-8 text.
    const std::string text = drop_invalid_utf8(*bytes);
    std::set<std::string> tried;
    std::string result;
    // Each quoted absolute path is tried, then its ancestors, nearest first. tried is shared
    // across matches, and a climb stops at an ancestor already tried, because that ancestor's own
    // ancestors were tried with it. The first folder that exists and flattens exactly to the name
    // is kept.
    quoted_path_regex().for_each(text, [&](const RegexMatch& m) {
        std::string cur = strip_trailing_slashes(m.str(text, 1));
        while (cur != "/" && !cur.empty() && !tried.count(cur)) {
            tried.insert(cur);
            if (flatten_path(cur) == encoded && dir_exists(cur)) {
                result = cur;
                return false;
            }
            cur = parent_of(cur);
        }
        return true;
    });
    return result;
}

Session read_cursor(const std::string& path, const std::string& state_db) {
    Session s;
    s.host = HOST_CURSOR;
    // Taken from the path alone, so it is set even when the file is empty or unreadable.
    s.session_id = composer_id_for(path);

    std::optional<std::string> bytes = read_file(path);
    std::vector<Turn> turns;
    std::optional<Turn> pending;
    std::unordered_map<std::string, std::string> names;

    // Closes the pending assistant turn: its paths are deduplicated, and its index is its position
    // in turns.
    auto finish = [&] {
        if (!pending) return;
        pending->paths = dedupe(pending->paths);
        pending->index = static_cast<std::int64_t>(turns.size());
        turns.push_back(std::move(*pending));
        pending.reset();
    };
    // Tool results go to the open assistant turn, else to the latest finished assistant turn, and
    // are dropped when there is none. Example: a tool line that follows a user prompt with no
    // reply yet lands on the assistant turn before that prompt.
    auto attach_results = [&](std::vector<ToolResult>& results) {
        Turn* target = pending ? &*pending : nullptr;
        for (auto it = turns.rbegin(); !target && it != turns.rend(); ++it) {
            if (it->role == "assistant") target = &*it;
        }
        if (!target) return;
        for (ToolResult& r : results) target->outcomes.push_back(std::move(r));
    };

    // Lines are parsed where they stand in the file's text (read_file leaves the padding the
    // parser reads past the end); a line with undecodable bytes is read with them replaced by
    // U+FFFD, as a lenient text reader gives it.
    std::string empty;
    std::string& text = bytes ? *bytes : empty;
    // The last line ends at text.size(), so the parser's read past it must fall inside reserved
    // capacity; reserving here covers every line.
    if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    simdjson::padded_string repaired;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line = strip_view(std::string_view(text).substr(pos, nl - pos));
        // pos moves past the newline before the line is examined, so every continue below still
        // advances.
        pos = nl + 1;
        if (line.empty()) continue;
        element rec;
        // false: the parser reads the bytes in place instead of copying them.
        auto error = parser.parse(line.data(), line.size(), false).get(rec);
        if (error == simdjson::UTF8_ERROR) {
            repaired = simdjson::padded_string(sanitize_utf8(line));
            std::string_view clean = strip_view(std::string_view(repaired.data(), repaired.size()));
            if (clean.empty()) continue;
            error = parser.parse(clean.data(), clean.size(), false).get(rec);
        }
        // Lines that are not JSON objects, even after repair, are skipped rather than failing the
        // whole read.
        if (error || rec.type() != element_type::OBJECT) continue;
        const std::optional<element> role_v = last_member(rec, "role");
        if (!role_v || role_v->type() != element_type::STRING) continue;
        const std::string role(role_v->get_string().value_unsafe());
        // Only user, tool and assistant records build turns; other roles and non-string roles are
        // skipped.
        if (role != "user" && role != "tool" && role != "assistant") continue;

        std::optional<element> content;
        const std::optional<element> message = last_member(rec, "message");
        // When message is an object, only its own content is used, even if that is absent; the
        // top-level content is read otherwise.
        if (message && message->type() == element_type::OBJECT) content = last_member(*message, "content");
        else content = last_member(rec, "content");
        LineContent lc = read_content(content, names);

        // Consecutive assistant lines merge into one pending turn. Texts and thinking are appended
        // with blank lines, and calls, results and paths in line order, until a real prompt or the
        // end of the file closes it.
        if (role == "assistant") {
            std::string joined = join(lc.texts, "\n\n");
            std::string thinking = join(lc.thinking, "\n\n");
            std::vector<std::string> paths = lc.call_paths;
            for (std::string& p : paths_in_text(joined)) paths.push_back(std::move(p));
            if (!pending) {
                Turn t;
                t.role = "assistant";
                t.text = std::move(joined);
                t.thinking = std::move(thinking);
                t.tools = std::move(lc.calls);
                t.outcomes = std::move(lc.results);
                t.paths = std::move(paths);
                pending = std::move(t);
            } else {
                append_joined(pending->text, joined);
                append_joined(pending->thinking, thinking);
                for (ToolCall& c : lc.calls) pending->tools.push_back(std::move(c));
                for (ToolResult& r : lc.results) pending->outcomes.push_back(std::move(r));
                for (std::string& p : paths) pending->paths.push_back(std::move(p));
            }
            continue;
        }

        // "user" or "tool"
        const std::string spoken = spoken_user_text(join(lc.texts, "\n"));
        const bool chrome = is_chrome(spoken);
        // Results go to an assistant turn when the line is a tool line or carries no real prompt.
        // A user line with a real prompt becomes a user turn, and its results are not kept.
        if (!lc.results.empty() && (role == "tool" || chrome)) {
            attach_results(lc.results);
            continue;
        }
        // Chrome lines without results leave no trace.
        if (chrome) continue;
        // finish runs first, so the reply gets the smaller index and precedes the new prompt.
        finish();
        Turn t;
        t.index = static_cast<std::int64_t>(turns.size());
        t.role = "user";
        t.text = spoken;
        t.paths = paths_in_text(spoken);
        turns.push_back(std::move(t));
    }
    finish();
    s.turns = std::move(turns);
    // Reuses the bytes already read instead of reading the file again.
    s.workspace = cursor_workspace_of(path, bytes);

    CursorModelConfig config;
    // Runs after the turns are final, because enrich_from_store pairs the store's reply groups
    // with assistant turns by their order.
    if (!state_db.empty()) {
        s.title = load_title(s.session_id, state_db);
        enrich_from_store(s, s.session_id, state_db);
        config = load_model_config(s.session_id, state_db);
    }
    // Without a store, surface and model stay empty in the signature.
    s.build_signature("cursor", config.surface, "", config.model);
    return s;
}

}  // namespace quarn
