// The MCP server's method table and line handling: what each kind of line is answered with, and
// that no line, however bad, stops the server or puts anything but protocol lines on its output.
#include <gtest/gtest.h>

#include <sstream>

#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Builds a server over a store at root, with folder as its working folder, the given settings and
// a fixed argv0; a test that needs another argv0 builds its own options.
mcp::Server server_in(const std::string& root, const std::string& folder = "", Settings settings = {}) {
    mcp::ServerOptions o;
    o.settings = settings;
    o.working_folder = folder;
    o.argv0 = "/usr/local/bin/quarn";
    return mcp::Server(Store(root), o);
}

// Records a failure when no line was written but still returns a null Json, so the test goes on to
// its field checks instead of dereferencing an empty optional.
Json parsed(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value());
    return line ? parse_json(*line) : Json();
}

}  // namespace

TEST(McpServer, LinesAndTheirAnswers) {
    TempDir tmp;
    mcp::Server server = server_in(tmp / "store");
    struct Case {
        std::string line;
        std::optional<std::string> answer;  // the whole answer line; nothing: no line written
    };
    // Each line goes through handle_line on its own. Blank lines and JSON that is not an object
    // get no answer, and only text that does not parse gets a Parse error with a null id. A line
    // with no id is never answered, even for an unknown method or a failing handler, and
    // notifications/initialized gets no answer even with an id. The id comes back exactly as sent,
    // whatever its JSON type. An unknown tool is a tool result with isError, not a protocol error.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"{", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
        {"[1, 2]", std::nullopt},
        {"42", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
         R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found: resources/list"}})"},
        {R"({"jsonrpc":"2.0","method":"resources/list"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1})",
         R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found: "}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc": "2.0", "id": "a", "result": {}})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"ping","params":"x"})", R"({"jsonrpc": "2.0", "id": 2.5, "result": {}})"},
        {R"({"jsonrpc":"2.0","id":[1,{"k":true}],"method":"ping"})",
         R"({"jsonrpc": "2.0", "id": [1, {"k": true}], "result": {}})"},
        {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", R"({"jsonrpc": "2.0", "id": false, "result": {}})"},
        // A notification whose handler fails is still not answered.
        {R"({"jsonrpc":"2.0","method":"initialize","params":[1]})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":[1]})",
         R"({"jsonrpc": "2.0", "id": 9, "error": {"code": -32603, "message": "QuarnError: params must be an object"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":7})",
         R"({"jsonrpc": "2.0", "id": 9, "error": {"code": -32603, "message": "QuarnError: params must be an object"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
         R"({"jsonrpc": "2.0", "id": 4, "result": {"content": [{"type": "text", "text": "No tool named 'nope'."}], "isError": true}})"},
        // A lone surrogate is no text: the line is not JSON.
        {"\"\\ud800\"", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
        {std::string("{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}"),
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
        {std::string(100000, '[') + std::string(100000, ']'),
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> got = server.handle_line(c.line);
        if (c.answer) {
            // value_or keeps a missing answer from throwing and prints it as (nothing); only the
            // first 80 characters of the line are printed, since some lines run to 200000.
            EXPECT_EQ(got.value_or("(nothing)"), *c.answer) << c.line.substr(0, 80);
        } else {
            // gtest builds the streamed message only when the check fails, which here means got
            // holds a line, so *got has a value to print.
            EXPECT_FALSE(got) << c.line.substr(0, 80) << " -> " << *got;
        }
    }
}

// A protocolVersion the server knows is echoed back; the cases expect an unknown one to get
// 2025-11-25 and an absent or empty one to get 2024-11-05.
TEST(McpServer, InitializeAnswersAVersionItKnows) {
    TempDir tmp;
    mcp::Server server = server_in(tmp / "store");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
        {R"({})", "2024-11-05"},
        {R"({"protocolVersion":""})", "2024-11-05"},
    };
    for (const auto& [params, expected] : cases) {
        // The params text is spliced in as the value of params, and the final brace closes the
        // request object.
        Json r = parsed(server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}"));
        EXPECT_EQ(r["result"]["protocolVersion"], expected) << params;
        EXPECT_EQ(r["result"]["serverInfo"]["name"], "quarn");
        EXPECT_TRUE(r["result"]["instructions"].get<std::string>().starts_with("STANDING RULE. "));
    }
}

// With a plugin root set and a project whose .cursor/mcp.json names a quarn server, the server
// defers: it lists no tools and its instructions are the DEFERRED text.
TEST(McpServer, PluginServerStandsDownWhereTheProjectDeclaresItsOwn) {
    TempDir tmp;
    const std::string project = tmp / "project";
    write_text(project + "/.cursor/mcp.json", R"({"mcpServers": {"quarn": {"command": "quarn"}}})");
    write_text(project + "/.mcp.json", "[1, 2]");  // not an object: skipped, not fatal
    Settings plugin;
    plugin.claude_plugin_root = "/home/x/.claude/plugins/cache/quarn";
    {
        mcp::Server server = server_in(tmp / "store", project, plugin);
        EXPECT_TRUE(server.deferring());
        Json r = parsed(server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
        EXPECT_TRUE(r["result"]["tools"].empty());
        r = parsed(server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
        EXPECT_EQ(r["result"]["instructions"], mcp::DEFERRED);
    }
    // Started through the launcher, with argv0 under the plugin cache and no plugin root, the
    // server does not defer in the same project and lists six tools.
    Settings launched;
    launched.via_launcher = true;
    mcp::ServerOptions o;
    o.settings = launched;
    o.working_folder = project;
    o.argv0 = "/home/x/.claude/plugins/cache/quarn/bin/quarn";
    mcp::Server server(Store(tmp / "store"), o);
    EXPECT_FALSE(server.deferring());
    Json r = parsed(server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_EQ(r["result"]["tools"].size(), 6u);
}

// A line over MAX_LINE_BYTES gets a Parse error and serve keeps reading. The last line, cut off
// with no newline at the end of input, is still handled, and each answer is written with a
// trailing newline.
TEST(McpServer, ServeSkipsAnOverlongLineAndGoesOn) {
    TempDir tmp;
    mcp::Server server = server_in(tmp / "store");
    // The x's alone are ten bytes past MAX_LINE_BYTES, so the line is over the limit whatever else
    // it holds.
    std::string input = "{\"a\": \"" + std::string(mcp::MAX_LINE_BYTES + 10, 'x') + "\"}\n";
    input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // the input ends in the middle of a line
    std::istringstream in(input);
    std::ostringstream out;
    server.serve(in, out);
    EXPECT_EQ(out.str(),
              "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"Parse error\"}}\n"
              "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n"
              "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");
}

// Runs quarn mcp through run_quarn, with HOME in the temp folder, and feeds it each bad line
// followed by a ping whose id is ping-<i>. Its output must hold only protocol lines, and every
// ping must be answered in order, so no bad line may end the process or swallow the line after it.
TEST(McpCommand, EveryBadLineIsFollowedByAnAnsweredPing) {
    TempDir tmp;
    // The bad lines include a batch array, a notification with bad params, unknown methods with
    // and without an id, tool arguments that are not an object or hold a mistyped limit, invalid
    // UTF-8, a lone low surrogate and 200000 unclosed braces.
    const std::vector<std::string> bad = {
        "", "{", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", "12",
        R"({"jsonrpc":"2.0","method":"initialize","params":"x"})",
        R"({"jsonrpc":"2.0","id":5,"method":"nope"})", R"({"jsonrpc":"2.0","method":"nope"})",
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"quarn_show","arguments":"x"}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quarn_list_sessions","arguments":{"limit":"many"}}})",
        std::string("\xc3\x28"), "\"\\udc00\"", std::string(200000, '{'),
    };
    std::string input;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        input += bad[i] + "\n";
        input += R"({"jsonrpc":"2.0","id":"ping-)" + std::to_string(i) + R"(","method":"ping"})" "\n";
    }
    auto r = run_quarn({"--store", tmp / "store", "mcp"}, tmp.path(), {{"HOME", tmp.path()}}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::size_t pings = 0;
    while (std::getline(lines, line)) {
        const std::optional<Json> m = try_parse_json(line);
        ASSERT_TRUE(m && m->is_object()) << line;
        EXPECT_EQ((*m)["jsonrpc"], "2.0");
        // != on the two booleans demands exactly one of result and error.
        EXPECT_TRUE(m->contains("result") != m->contains("error")) << line;
        // Only answers whose id starts with ping- are counted; answers to the bad lines carry
        // other ids or null.
        if ((*m)["id"].is_string() && (*m)["id"].get<std::string>().starts_with("ping-")) {
            // The n-th ping answer seen must carry the n-th ping's id, so answers keep the order
            // of their requests.
            EXPECT_EQ((*m)["id"], "ping-" + std::to_string(pings)) << line;
            ++pings;
        }
    }
    EXPECT_EQ(pings, bad.size());
}
