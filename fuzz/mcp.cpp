// Fuzz target: the MCP server's line handler (Server::handle_line), over a fresh store per input.
//
// Input: the lines a host writes to the server's standard input, split at line feeds as serve()
// reads them (at most MAX_LINES per input), with the world's placeholders (world.hpp) replaced by
// real paths, so that one input can capture a transcript, ask for a prompt and submit a reflection.
//
// What must hold for every line: handle_line does not throw, and answers nothing or one line of
// JSON-RPC 2.0: an object with "jsonrpc": "2.0", an "id" (the request's own, whatever its type, or null), and
// exactly one of "result" (an object) and "error" (an object with an integer "code" and a string
// "message"). A line that is not JSON is answered with the parse error -32700 and a null id; a
// request object without an id (a notification) is never answered; an answer to a request carries
// that request's id as it came, of whatever JSON type. After the input, the store holds only whole files and
// whole lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "mcp/server.hpp"
#include "util/text.hpp"
#include "world.hpp"

namespace {

using quarn::Json;
using quarn::fuzz::broken;

constexpr int MAX_LINES = 64;

void check_answer(std::string_view line, const std::optional<std::string>& answer) {
    const std::optional<Json> request = quarn::try_parse_json(quarn::trim(line));
    if (request && request->is_object() && !request->contains("id")) {
        FUZZ_CHECK(!answer.has_value(), "a notification is never answered");
    }
    if (!answer) return;

    FUZZ_CHECK(answer->find('\n') == std::string::npos && answer->find('\r') == std::string::npos,
               "the server answers one line");
    const Json m = quarn::fuzz::parsed_or_broken(*answer, "the server answers valid JSON");
    FUZZ_CHECK(m.is_object(), "an answer is a JSON-RPC object");
    auto version = m.find("jsonrpc");
    FUZZ_CHECK(version != m.end() && version->is_string() && version->get<std::string>() == "2.0",
               "an answer carries \"jsonrpc\": \"2.0\"");
    auto id = m.find("id");
    FUZZ_CHECK(id != m.end(), "an answer carries an id");
    const bool has_result = m.contains("result");
    const bool has_error = m.contains("error");
    FUZZ_CHECK(has_result != has_error, "an answer carries exactly one of result and error");
    if (has_result) {
        FUZZ_CHECK(m["result"].is_object(), "a result is an object");
    } else {
        const Json& error = m["error"];
        FUZZ_CHECK(error.is_object(), "an error is an object");
        auto code = error.find("code");
        auto message = error.find("message");
        FUZZ_CHECK(code != error.end() && code->is_number_integer(), "an error carries an integer code");
        FUZZ_CHECK(message != error.end() && message->is_string(), "an error carries a message");
    }

    if (!request) {
        FUZZ_CHECK(has_error && m["error"]["code"] == -32700 && id->is_null(),
                   "a line that is not JSON is answered with the parse error and a null id");
    } else if (request->is_object()) {
        auto asked = request->find("id");
        if (asked != request->end() && !asked->is_null()) {
            FUZZ_CHECK(*id == *asked, "an answer carries the id of its request");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quarn::fuzz::World& w = quarn::fuzz::world();
    w.reset();
    const std::string input = w.expand(quarn::fuzz::as_text(data, size));

    quarn::Settings settings;
    settings.home = w.home;
    settings.window_setting = 2;
    quarn::Store store(w.store);
    store.ensure();
    quarn::mcp::ServerOptions options;
    options.settings = settings;
    options.working_folder = w.project;
    quarn::mcp::Server server(store, options);

    std::size_t start = 0;
    for (int n = 0; n < MAX_LINES && start <= input.size(); ++n) {
        std::size_t end = input.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = input.size();
        const std::string_view line(input.data() + start, end - start);
        if (!(last && line.empty())) {
            std::optional<std::string> answer;
            try {
                answer = server.handle_line(line);
            } catch (const std::exception& e) {
                broken("the server's line handler never throws", e.what());
            } catch (...) {
                broken("the server's line handler never throws");
            }
            check_answer(line, answer);
        }
        if (last) break;
        start = end + 1;
    }
    quarn::fuzz::check_store_whole(w.store);
    return 0;
}
