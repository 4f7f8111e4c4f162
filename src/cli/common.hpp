#pragma once
// What every handler shares: the store of a command and the session reference.
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "model/session.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace quarn::cli {

// The session reference is neither a file nor a stored session. The sentence is the whole
// message ("no session '<ref>': not a file, and not in <sessions folder>"); the program prints it
// on standard error as it stands and ends with status 1.
class SessionNotFound : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The store of a command: over --store when it was given and is not empty, else over the
// default root ($QUARN_HOME, else ./.quarn). Nothing is created.
Store store_of(const Args& a);

// Resolves a session reference: an existing file is captured with `host` ("auto" sniffs) and
// saved (no `captured` event); otherwise the stored session of that id. Throws SessionNotFound
// when it is neither; a file that is no supported transcript throws UnsupportedSessionFile.
Session load_session_ref(const Store& store, const std::string& ref, const std::string& host = "auto");

// A transcript file captured into the store: the session, its document as stored, and its path.
struct Captured {
    Session session;
    std::string document;
    std::string stored;
};

// What `capture` and `run` do first: reads the command's FILE (--host), saves it and logs
// "captured". Nothing when the file is no supported transcript: the refusal is printed as
// "not captured: <sentence>" and the command ends with status 2.
std::optional<Captured> capture_file(const Store& store, const Args& a);

}  // namespace quarn::cli
