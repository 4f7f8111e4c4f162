#pragma once
// The MCP server: JSON-RPC 2.0 over standard input and output, one message per line each way,
// flushed after every line. It answers `initialize`, `ping`, `tools/list` and `tools/call` and
// runs the tools one call at a time, for as long as the host keeps its input open. No input line
// stops it, and nothing but protocol lines is ever written to its output.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::mcp {

// The protocol versions this server speaks, oldest first; the last is the newest.
const std::vector<std::string>& PROTOCOL_VERSIONS();
inline constexpr const char* PROTOCOL_VERSION = "2024-11-05";

// One input line longer than this is read to its end and dropped, answered as a parse error.
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

// The instructions sent to an agent, for a window size; and the text of a server standing down.
// The server's instructions for a window size. With `hooked` (the project's hooks run the engine,
// and remind the agent at a stop when a reflection is due) they say so instead of promising that
// no hook will.
std::string instructions(std::int64_t window, bool hooked = false);
extern const char* const DEFERRED;
// Appended to a tool's text when the engine changed on disk after the server started.
extern const char* const STALE_NOTE;

struct ServerOptions {
    Settings settings;
    std::string working_folder;  // the folder the host started the server in
    std::string argv0;           // the path the process was invoked by
    std::string engine_path;     // the executable's own file: its time tells a changed engine
};

class Server {
public:
    Server(Store store, ServerOptions options);

    // Answers one parsed message; nothing for a notification or a message that gets no answer.
    std::optional<Json> handle(const Json& request);
    // Answers one input line (already without its line feed); nothing when no line is written.
    std::optional<std::string> handle_line(std::string_view line);
    // Reads lines until the input ends, answering each on the output.
    void serve(std::istream& in, std::ostream& out);

    bool deferring() const { return deferring_; }

private:
    Json call_tool(const Json& params);
    bool engine_changed() const;

    Store store_;
    ServerOptions options_;
    double loaded_stamp_ = 0;
    bool deferring_ = false;
    std::string instructions_;
};

}  // namespace quarn::mcp
