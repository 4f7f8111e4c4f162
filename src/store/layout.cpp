/*
 * Maps a store root to the fixed paths of its files and directories, and turns arbitrary session
 * ids into file-name stems. Every path is a path_join under the root. Per-id files are named by
 * id_file from a stem and a kind, and the kind picks both the directory and the suffix. A stem is
 * the id itself when the id is already a short run of safe characters. Otherwise it is a sanitized
 * prefix with a digest appended, so ids that sanitize alike still get different files.
 */
#include "store/layout.hpp"

#include "util/files.hpp"
#include "util/hash.hpp"

namespace quarn {

namespace {

// The safe characters are ASCII letters, digits, '.', '_' and '-'. '~' is not among them, and
// stem_has_digest relies on that.
bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

constexpr std::size_t SAFE_MAX = 120;
constexpr std::size_t DIGESTED_SAFE_MAX = 100;
constexpr std::size_t DIGEST_HEX = 16;

}  // namespace

// Each run of unsafe characters becomes one '_', so "a  /b" gives "a_b". The result is cut to 120
// characters, and becomes "session" when nothing remains.
std::string safe_id(std::string_view session_id) {
    std::string out;
    bool in_run = false;
    for (char c : session_id) {
        if (safe_char(c)) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    if (out.size() > SAFE_MAX) out.resize(SAFE_MAX);
    if (out.empty()) out = "session";
    return out;
}

bool id_is_own_stem(std::string_view session_id) {
    // An empty id, or one over 120 characters, is never its own stem.
    if (session_id.empty() || session_id.size() > SAFE_MAX) return false;
    for (char c : session_id) {
        if (!safe_char(c)) return false;
    }
    return true;
}

std::string id_stem(std::string_view session_id) {
    // A safe id of up to 120 characters is used as it is, so its file names read like the id.
    if (id_is_own_stem(session_id)) return std::string(session_id);
    std::string out = safe_id(session_id);
    // Other ids keep at most 100 sanitized characters, then '~' and 16 hex digits of the id's
    // SHA-256, at most 117 in all. The digest keeps "a b" and "a/b" in separate files, though both
    // sanitize to "a_b".
    if (out.size() > DIGESTED_SAFE_MAX) out.resize(DIGESTED_SAFE_MAX);
    out += '~';
    out += sha256_hex(session_id).substr(0, DIGEST_HEX);
    return out;
}

// Only digested stems contain '~', because an id that is its own stem holds only safe characters.
bool stem_has_digest(std::string_view stem) { return stem.find('~') != std::string_view::npos; }

std::string StoreLayout::sessions_dir() const { return path_join(root_, "sessions"); }
std::string StoreLayout::reflections_dir() const { return path_join(root_, "reflections"); }
std::string StoreLayout::findings_dir() const { return path_join(root_, "findings"); }
std::string StoreLayout::progress_dir() const { return path_join(root_, "progress"); }
std::string StoreLayout::compiled_dir() const { return path_join(root_, "compiled"); }
std::string StoreLayout::hooks_dir() const { return path_join(root_, "hooks"); }
// Reader bookmarks and the events summary both live under hooks, beside the hook state files.
std::string StoreLayout::readers_dir() const { return path_join(hooks_dir(), "readers"); }
std::string StoreLayout::uploads_dir() const { return path_join(root_, "uploads"); }

std::string StoreLayout::lock_file() const { return path_join(root_, ".lock"); }
std::string StoreLayout::catalog_file() const { return path_join(root_, "catalog.json"); }
std::string StoreLayout::filing_file() const { return path_join(root_, "filing.json"); }
std::string StoreLayout::events_file() const { return path_join(root_, "memory.jsonl"); }
std::string StoreLayout::aliases_file() const { return path_join(root_, "aliases.json"); }
std::string StoreLayout::paths_file() const { return path_join(root_, "paths.json"); }
std::string StoreLayout::keys_file() const { return path_join(root_, "conversation_keys.json"); }
std::string StoreLayout::compiled_file() const { return path_join(compiled_dir(), "rules.md"); }
std::string StoreLayout::hooks_log_file() const { return path_join(root_, "hooks.log"); }
std::string StoreLayout::events_summary_file() const { return path_join(hooks_dir(), "events.summary.json"); }
std::string StoreLayout::delivery_file() const { return path_join(root_, "delivery"); }
std::string StoreLayout::telemetry_mode_file() const { return path_join(root_, "telemetry"); }
std::string StoreLayout::telemetry_attempt_file() const { return path_join(root_, "telemetry.json"); }
std::string StoreLayout::telemetry_salt_file() const { return path_join(root_, "reporter.salt"); }

std::string_view StoreLayout::id_suffix(IdFile kind) {
    switch (kind) {
        case IdFile::Session: return ".json";
        case IdFile::Reflection: return ".json";
        // Reflections and their history share one directory and are kept apart by suffix alone.
        case IdFile::ReflectionHistory: return ".history.jsonl";
        case IdFile::Findings: return ".jsonl";
        case IdFile::Progress: return ".json";
        case IdFile::HookState: return ".json";
    }
    // This is reached only for a value outside the listed enumerators, and it falls back to
    // ".json".
    return ".json";
}

std::string StoreLayout::id_dir(IdFile kind) const {
    switch (kind) {
        case IdFile::Session: return sessions_dir();
        case IdFile::Reflection:
        case IdFile::ReflectionHistory: return reflections_dir();
        case IdFile::Findings: return findings_dir();
        case IdFile::Progress: return progress_dir();
        case IdFile::HookState: return hooks_dir();
    }
    return sessions_dir();
}

std::string StoreLayout::id_file(IdFile kind, std::string_view stem) const {
    std::string name(stem);
    name += id_suffix(kind);
    return path_join(id_dir(kind), name);
}

std::string StoreLayout::reader_bookmark_file(const std::string& resolved_transcript) const {
    // Bookmarks are named by 32 hex digits of the SHA-256 of the resolved transcript path, so any
    // path maps to one fixed-length file name.
    return path_join(readers_dir(), sha256_hex(resolved_transcript).substr(0, 32) + ".json");
}

std::string StoreLayout::upload_dir(std::string_view digest) const { return path_join(uploads_dir(), std::string(digest)); }

// Directory names relative to the root, ending with nullptr. "" stands for the root itself, and
// "hooks" comes before "hooks/readers".
const char* const* StoreLayout::written_dirs() {
    static const char* const dirs[] = {"", "sessions", "reflections", "findings", "progress", "compiled", "hooks",
                                       "hooks/readers", "uploads", nullptr};
    return dirs;
}

}  // namespace quarn
