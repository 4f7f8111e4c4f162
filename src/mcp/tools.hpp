#pragma once
// The six tools the MCP server offers the agent in the editor: list and capture sessions, fetch
// the prompt for the next window, submit the reflection the agent wrote about itself, read what
// the person's sessions have realized, and show a session with what bound on it. Each answers a
// plain text meant for the agent. Everything is read from the store afresh on every call.
#include <cstdint>
#include <string>

#include "model/settings.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn::mcp {

// What a tool call runs against: the store, the settings read when the server started (the
// window size among them), and the server's working folder.
struct ToolContext {
    const Store& store;
    const Settings& settings;
    std::string working_folder;
};

// No tool of that name, or no captured session of that id: the sentence is shown to the agent as
// an error result.
class ToolLookupFailure : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The tool list of `tools/list`, in its fixed order, with names, descriptions and input schemas.
const Json& TOOLS();

// Runs one tool. Throws ToolLookupFailure for an unknown tool or session; any other failure is
// the tool's failure (the server shows it as "{kind}: {text}").
std::string call(const ToolContext& context, const std::string& name, const Json& arguments);

// The tools' own operations, as `call` runs them.
std::string list_sessions(const ToolContext& context, std::int64_t limit, const std::string& host,
                          const std::string& search);
std::string capture(const ToolContext& context, const std::string& path);
std::string reflection_prompt(const ToolContext& context, const std::string& session_id, bool whole, bool flush);
std::string submit_reflection(const ToolContext& context, const std::string& session_id, const std::string& reflection,
                              const std::string& authored_by);
std::string realization(const ToolContext& context);
std::string show(const ToolContext& context, const std::string& session_id);

}  // namespace quarn::mcp
