#pragma once
// What every handler shares: the store of a command, the session reference, and the window size.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "loop/capture.hpp"
#include "model/session.hpp"
#include "store/store.hpp"

namespace quarn::cli {

// The store of a command: over --store when it was given and is not empty, else over the
// default root (the QUARN_HOME setting, else ./.quarn). Nothing is created.
Store store_of(const Args& a);
// The store of a process a host starts (`hook`, `mcp`): the project's, whatever folder the host or
// the agent is in (Store::root_for_host).
Store host_store_of(const Args& a);
// The same for a store named before the arguments were read.
Store host_store(const std::string& given, const Settings& settings);

// Resolves a session reference (loop::load_session_ref); a reference that is neither a file nor
// a stored session throws loop::SessionNotFound, which the frame prints as it stands (status 1).
Session load_session_ref(const Store& store, const Args& a, const std::string& ref, const std::string& host = "auto");

// Exchanges per window: --window when above 0, else the setting in force.
std::int64_t window_of(const Args& a);

// What `capture` and `run` do first: reads the command's FILE (--host), saves it and logs
// "captured". Nothing when the file is no supported transcript: the refusal is printed as
// "not captured: <sentence>" and the command ends with status 2.
std::optional<loop::Captured> capture_file(const Store& store, const Args& a);

}  // namespace quarn::cli
