#pragma once
// Every file and folder of the store, named in one place. Nothing outside the store stage builds
// a path inside a store: it asks the store for the file it wants.
//
//   .gitignore                 "*": git ignores the whole folder
//   .lock                      the exclusive lock around every read-modify-write
//   catalog.json               the catalogue
//   filing.json                what realization filed and queued
//   memory.jsonl               the event log (one JSON object a line)
//   aliases.json, paths.json   conversation aliases, and which stored session each transcript path is
//   conversation_keys.json     the cache of each stored session's conversation key
//   compiled/rules.md          the last compiled rules block
//   sessions/<stem>.json                   a captured session
//   reflections/<stem>.json                its current reflection
//   reflections/<stem>.history.jsonl       every reflection recorded for it
//   findings/<stem>.jsonl                  every disposal row for it
//   progress/<stem>.json                   how far its conversation has been reflected on
//   hooks/<stem>.json                      the hooks' state for it
//   hooks/events.summary.json              the hooks' summary of the event log
//   hooks/readers/<digest>.json            a transcript reader's bookmark
//   hooks.log                              what the hooks could not say to the host
//   delivery                               how far the hooks may speak to the agent
//   telemetry, telemetry.json, reporter.salt   the opt-in report's mode, last attempt and salt
//   uploads/<digest>/<name>                transcripts dropped on the page
//
// <stem> is the session id itself when every character of it is safe in a file name (ASCII
// letters, digits, ".", "_", "-") and it has at most 120 of them; any other id gets its safe form
// (other runs of characters made one "_", cut to 100) followed by "~" and 16 hex digits of the
// SHA-256 of the id. A safe id never holds "~", so two distinct ids never share a file.
#include <string>
#include <string_view>

namespace quarn {

// The kinds of file the store keeps per session id.
enum class IdFile { Session, Reflection, ReflectionHistory, Findings, Progress, HookState };

// The session id made file-name-safe as stores written before the digest named their files: runs
// of characters other than ASCII letters, digits, ".", "_" and "-" become one "_", cut to 120
// characters; empty becomes "session". Distinct ids may share this form.
std::string safe_id(std::string_view session_id);

// The stem of an id's files (above).
std::string id_stem(std::string_view session_id);
// True when the id is its own stem (the usual case: host ids are safe).
bool id_is_own_stem(std::string_view session_id);
// True when a stem carries the digest of an id that is not its own stem.
bool stem_has_digest(std::string_view stem);

class StoreLayout {
public:
    explicit StoreLayout(std::string root) : root_(std::move(root)) {}
    const std::string& root() const { return root_; }

    std::string sessions_dir() const;
    std::string reflections_dir() const;
    std::string findings_dir() const;
    std::string progress_dir() const;
    std::string compiled_dir() const;
    std::string hooks_dir() const;
    std::string readers_dir() const;
    std::string uploads_dir() const;

    std::string lock_file() const;
    std::string catalog_file() const;
    std::string filing_file() const;
    std::string events_file() const;
    std::string aliases_file() const;
    std::string paths_file() const;
    std::string keys_file() const;
    std::string compiled_file() const;
    std::string hooks_log_file() const;
    std::string events_summary_file() const;
    std::string delivery_file() const;
    std::string telemetry_mode_file() const;
    std::string telemetry_attempt_file() const;
    std::string telemetry_salt_file() const;

    // The file of the kind for a stem (id_stem of the id, or the older safe_id form).
    std::string id_file(IdFile kind, std::string_view stem) const;
    // The suffix after the stem of the kind's files, and the folder they are in.
    static std::string_view id_suffix(IdFile kind);
    std::string id_dir(IdFile kind) const;

    // The bookmark of the reader of a transcript, by the transcript's resolved path.
    std::string reader_bookmark_file(const std::string& resolved_transcript) const;
    // The folder an upload of the given content digest is kept in.
    std::string upload_dir(std::string_view digest) const;

    // The folders a whole-file writer may leave a temporary in.
    static const char* const* written_dirs();

private:
    std::string root_;
};

}  // namespace quarn
