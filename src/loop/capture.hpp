#pragma once
// A transcript file into the store: read with its host's reader, saved (which records markers and
// links the conversation), and logged as `captured`. Also a session reference resolved the way
// every command takes one: a transcript file, or the id of a stored session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/session.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace quarn::loop {

// The session reference is neither a file nor a stored session. The sentence is the whole
// message ("no session '<ref>': not a file, and not in <sessions folder>").
class SessionNotFound : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// A transcript file captured into the store: the session, its document as stored, and its path.
struct Captured {
    Session session;
    // The document as stored; empty when nothing was written (a resumed read that found nothing
    // new) and when a resumed read wrote the turns it kept straight from the earlier document.
    std::string document;
    std::string stored;
    bool resumed = false;  // the read went on from where the previous one stopped
    // With CaptureOptions::summary: the session's exchange count and the text of the reply it ends
    // with (exchange_count and last_reply_text of the session).
    std::int64_t exchanges = 0;
    std::string reply;
    // The turns were left unread: nothing was added since the previous read, whose summary stands.
    // `session` then holds the session's id, host and source, and no turn.
    bool turns_left_out = false;
};

struct CaptureOptions {
    std::string host = "auto";     // the reader; "auto" sniffs the file
    bool refresh_aliases = false;  // recompute every conversation alias after the save
    std::string cursor_state_db;   // Cursor's state store (cursor_state_db(settings)); empty: none
    bool log_event = true;         // write the `captured` event (the hooks capture silently)
    std::string reason;            // why it was read again, for the event (empty: a first capture)
    // Go on from where the previous read of this file stopped (the hooks, on every prompt): only
    // what the transcript gained since is read, and nothing is written when it gained nothing.
    // The stored session is the one a full read gives.
    bool resume = false;
    // Fill Captured::exchanges and ::reply: the caller needs the session's summary, not its turns.
    // A resumed read that finds nothing new then answers from what the previous read kept, without
    // loading the stored session (the turns are left out; only when no event is logged), and one
    // that goes on reads the turns the stored document keeps as they were in outline (index, role,
    // text and model).
    bool summary = false;
    // The most bytes of the transcript this capture may read (0: no bound): a transcript with more
    // unread than that (past the bookmark of the previous read, when it still fits) is not read,
    // and TranscriptTooLarge says so. The hooks bound it by their time budget.
    std::uint64_t max_unread = 0;
};

// A capture bounded by CaptureOptions::max_unread that would read more.
class TranscriptTooLarge : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Reads, saves and logs one transcript. A file that is no supported transcript throws
// UnsupportedSessionFile and writes nothing.
Captured capture_and_store(const Store& store, const std::string& path, const CaptureOptions& options = {});

// An existing file is captured with `host` and saved (no `captured` event); otherwise the stored
// session of that id. Throws SessionNotFound when it is neither.
Session load_session_ref(const Store& store, const std::string& ref, const std::string& host = "auto",
                         const std::string& cursor_state_db = "");

// What the store holds, for a lookup of a session it does not hold: every stored id in name
// order when there are at most `shown` of them, else the `shown` newest (by their documents'
// modification times) and how many more there are.
struct StoredIds {
    std::vector<std::string> ids;
    bool newest_first = false;  // ids are the newest, not all of them
    std::size_t more = 0;       // with newest_first: how many are not named
    bool none() const { return ids.empty(); }
};
StoredIds stored_ids_for_hint(const Store& store, std::size_t shown);

// The stored session of that id, or nothing (an empty id is never stored).
std::optional<Session> stored_session(const Store& store, const std::string& id);

}  // namespace quarn::loop
