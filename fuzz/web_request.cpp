// Fuzz target: the web server's handling of one request (RequestHandling), without the socket: the
// rules every request must meet (the Host header, the page's own origin, the body rule), then the
// page or the API, over a fresh store per input. The HTTP library's own parsing is not ours and is
// not driven here; what it hands over is what this target builds from the input.
//
// Input: a request as text, with the world's placeholders (world.hpp) replaced by real paths:
//   METHOD TARGET            (TARGET: the path, then "?" and the query, name=value pairs joined by &)
//   Name: value              (any number of header lines)
//                            (an empty line)
//   body                     (the rest)
// The server listens on 127.0.0.1:7373. Requests the target does not run: POST /api/elicit (it
// starts the host's assistant program) and, unless what they name lies inside the world, POST
// /api/compile (it writes rules files into the named project) and POST /api/capture by path.
//
// What must hold: no failure escapes (a failure of the API becomes the server's 500 answer, as the
// module makes it); a request whose Host header does not name this server, or that carries a
// foreign Origin on a POST or an API request, is refused with 403 before anything is read; every
// refusal and every API answer is one JSON object whose "ok" is a boolean, and a refusal's
// "refuse" is a sentence; a page answer is 200 with a type and the page's policy; and the store
// holds only whole files and whole lines.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "util/text.hpp"
#include "web/server.hpp"
#include "world.hpp"

namespace {

using quarn::HttpAnswer;
using quarn::HttpRequest;
using quarn::Json;
using quarn::fuzz::broken;

constexpr const char* ADDRESS = "127.0.0.1";
constexpr int PORT = 7373;

std::string_view next_line(std::string_view& rest) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

HttpRequest request_of(std::string_view input, std::string& body) {
    HttpRequest r;
    std::string_view rest = input;
    const std::string_view first = next_line(rest);
    const std::size_t blank = first.find(' ');
    r.method = std::string(first.substr(0, blank));
    std::string_view target = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
    const std::size_t question = target.find('?');
    r.path = quarn::web::percent_decoded(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const std::size_t eq = pair.find('=');
            r.params.emplace_back(quarn::web::percent_decoded(pair.substr(0, eq)),
                                  eq == std::string_view::npos ? std::string() : quarn::web::percent_decoded(pair.substr(eq + 1)));
        }
    }
    while (!rest.empty()) {
        const std::string_view line = next_line(rest);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(quarn::trim(line.substr(colon + 1))));
    }
    body = std::string(rest);
    return r;
}

// True when the JSON body's member names a path inside the world (or names nothing).
bool names_inside(std::string_view body, const char* member, const std::string& root) {
    const std::optional<Json> parsed = quarn::try_parse_json(body);
    if (!parsed || !parsed->is_object()) return true;
    auto it = parsed->find(member);
    if (it == parsed->end() || !it->is_string()) return true;
    const std::string named = quarn::trim(it->get<std::string>());
    if (named.empty()) return true;
    return named.rfind(root + "/", 0) == 0 && named.find("/..") == std::string::npos;
}

void check_json_answer(const HttpAnswer& a, bool refusal) {
    std::string_view body = a.body;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    FUZZ_CHECK(body.find('\n') == std::string_view::npos, "a JSON answer is one line");
    const Json parsed = quarn::fuzz::parsed_or_broken(body, "a JSON answer is valid JSON");
    FUZZ_CHECK(parsed.is_object(), "a JSON answer is an object");
    auto ok = parsed.find("ok");
    FUZZ_CHECK(ok != parsed.end() && ok->is_boolean(), "a JSON answer says whether it is ok");
    if (refusal || !ok->get<bool>()) {
        auto sentence = parsed.find("refuse");
        FUZZ_CHECK(sentence != parsed.end() && sentence->is_string() && !sentence->get<std::string>().empty(),
                   "a refusal carries its sentence");
    }
    FUZZ_CHECK(a.status >= 200 && a.status <= 599, "an answer has an HTTP status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quarn::fuzz::World& w = quarn::fuzz::world();
    w.reset();
    const std::string input = w.expand(quarn::fuzz::as_text(data, size));

    std::string body;
    HttpRequest request = request_of(input, body);

    quarn::Settings settings;
    settings.home = w.home;
    const quarn::Store store(w.store);
    quarn::web::WriteGate gate;
    quarn::web::ElicitSlots slots;
    const quarn::web::ApiContext context{store, settings, "2026-01-01T00:00:00Z", 5, gate, slots};
    static const quarn::web::PageSource page("", true);
    bool quit = false;
    quarn::web::RequestHandling handling(context, page, false, [&quit] { quit = true; });
    handling.listening_on(ADDRESS, PORT);

    std::optional<HttpAnswer> refusal;
    try {
        refusal = handling.refused(request);
    } catch (const std::exception& e) {
        broken("the request rules never throw", e.what());
    }

    const std::string host = quarn::ascii_lower(request.header("Host"));
    const bool ours = request.header_count("Host") == 1 &&
                      (host == "127.0.0.1:7373" || host == "localhost:7373" || host == "[::1]:7373");
    if (!ours) FUZZ_CHECK(refusal && refusal->status == 403, "a request not addressed to this server is refused");
    if (refusal) {
        FUZZ_CHECK(refusal->status >= 400, "a refusal has an error status");
        check_json_answer(*refusal, true);
        quarn::fuzz::check_store_whole(w.store);
        return 0;
    }
    if ((request.method == "POST" || quarn::starts_with(request.path, "/api/")) && request.has_header("Origin")) {
        const std::string origin = quarn::ascii_lower(request.header("Origin"));
        FUZZ_CHECK(origin == "http://127.0.0.1:7373" || origin == "http://localhost:7373" ||
                       origin == "http://[::1]:7373",
                   "a write or an API request from another page is refused");
    }

    if (request.method == "POST") {
        if (request.path == "/api/elicit") return 0;
        if (request.path == "/api/compile" && !names_inside(body, "workspace", w.root)) return 0;
        if (request.path == "/api/capture" && request.header("X-Quarn-Filename").empty() &&
            !names_inside(body, "path", w.root)) {
            return 0;
        }
        // The library reads a declared length before handing the request over.
        if (request.has_header("Content-Length")) request.body = body;
    }

    HttpAnswer answer;
    try {
        answer = handling.answer(request);
    } catch (...) {
        try {
            answer = handling.failed(request, std::current_exception());
        } catch (const std::exception& e) {
            broken("the server's failure answer never throws", e.what());
        }
    }
    if (request.method == "POST" || quarn::starts_with(request.path, "/api/")) {
        check_json_answer(answer, false);
    } else {
        FUZZ_CHECK(answer.status == 200 && !answer.content_type.empty() && !answer.body.empty(),
                   "a page answer is 200 with a type and a body");
        bool policy = false;
        for (const auto& [name, value] : answer.headers) policy |= name == "Content-Security-Policy" && !value.empty();
        FUZZ_CHECK(policy, "a page answer carries the page's policy");
    }
    quarn::fuzz::check_store_whole(w.store);
    return 0;
}
