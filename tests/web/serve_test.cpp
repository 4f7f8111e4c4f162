// The built engine's `quarn serve` (and `quarn` alone) on a free loopback port, in a temporary store
// and home: which requests it answers at all, how it reads bodies, what it logs, and how it stops.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "capture/capture.hpp"
#include "support/builders.hpp"
#include "store/store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "web/api.hpp"
#include "web/web_support.hpp"

using namespace quarn;
using namespace quarn::testing;
namespace fs = std::filesystem;

namespace {

// A recorded Claude Code transcript found through real_fixture. The capture routes and the
// default-command test use it.
const char* CLAUDE_SAMPLE =
    "claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl";

// A served engine over a store and a project folder of its own.
class Serve : public ::testing::Test {
protected:
    TempDir dir;
    std::string store_root;
    std::string proj;
    std::unique_ptr<Served> served;

    void SetUp() override {
        store_root = dir / "store";
        proj = dir / "proj";
        fs::create_directories(proj);
        // bin exists but stays empty, so these tests have no claude on the search path.
        fs::create_directories(dir / "bin");
        start();
    }

    void start() {
        served = std::make_unique<Served>(std::vector<std::string>{"serve", "--port", "0"}, serve_env(dir), dir.path());
        ASSERT_GT(served->port(), 0) << served->output() << served->errors();
    }

    int port() const { return served->port(); }
    std::string p() const { return std::to_string(served->port()); }
    // port+1, or port-1 when port+1 would pass 65535, so the result is always a valid port other
    // than the served one.
    std::string another_port() const { return std::to_string(port() == 65535 ? port() - 1 : port() + 1); }
    bool answers() const {
        // Used after refusals to show the engine still serves normal requests.
        const Reply r = get(port(), "/api/health");
        return r.status == 200 && r.json().value("ok", false);
    }
};

}  // namespace

TEST_F(Serve, SaysWhereItServesAndWhichStore) {
    // Waits for the banner's last line, so every earlier banner line is in the output too.
    ASSERT_TRUE(served->wait_for_output("Ctrl-C to stop.\n")) << served->output();
    const std::string out = served->output();
    // The banner names the engine's own port and the store path after resolve_path.
    EXPECT_NE(out.find("QUARN is on http://127.0.0.1:" + p() + "   store: " + resolve_path(store_root) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Local only. Nothing is published. Ctrl-C to stop.\n"), std::string::npos) << out;
}

TEST_F(Serve, OnlyRequestsAddressedToThisServerAreAnswered) {
    struct Case {
        const char* what;
        std::optional<std::string> host;
    };
    const std::vector<Case> refused = {
        {"another site", "evil.example:" + p()},
        {"a name of another site pointed at this machine", "127.0.0.1.nip.io:" + p()},
        {"no Host at all", std::nullopt},
        {"this machine on another port", "127.0.0.1:" + another_port()},
        {"this machine without the port", "127.0.0.1"},
    };
    // Each refused Host is tried on the health check, the page, a listing and quit, so no route is
    // exempt.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/api/health"}, {"GET", "/"}, {"GET", "/api/sessions"}, {"POST", "/api/quit"}};
    for (const Case& c : refused) {
        Headers h;
        // nullopt sends no Host header at all. The request is built with http_request and exchange
        // directly, because get() would add a valid Host.
        if (c.host) h.emplace_back("Host", *c.host);
        for (const auto& [method, target] : requests) {
            const Reply r = exchange(port(), http_request(method, target, h));
            EXPECT_EQ(r.status, 403) << c.what << ": " << method << " " << target;
            EXPECT_EQ(r.json().value("ok", true), false) << c.what << ": " << r.body;
        }
    }
    // None of the refused quits stopped it.
    EXPECT_TRUE(served->alive());
    // Accepted hosts include IPv4 and IPv6 loopback and "localhost" in any letter case, each with
    // this engine's port.
    for (const std::string& host : {"127.0.0.1:" + p(), "localhost:" + p(), "[::1]:" + p(), "LocalHost:" + p()}) {
        const Reply r = exchange(port(), http_request("GET", "/api/health", {{"Host", host}}));
        EXPECT_EQ(r.status, 200) << host;
        EXPECT_EQ(r.json().value("ok", false), true) << host;
    }
}

TEST_F(Serve, CrossSiteRequestsAreRefusedAndChangeNothing) {
    // Something in the log, so that "unchanged" means something.
    const std::string transcript = real_fixture(CLAUDE_SAMPLE);
    // Capturing a transcript and saving a session fill the log, so comparing it before and after
    // the refusals means something.
    ASSERT_EQ(run_quarn({"capture", transcript}, dir.path(), serve_env(dir)).status, 0);
    Store(store_root).save_session(numbered_session("sess-1", 2, proj));
    const std::string log_before = read_text(store_root + "/memory.jsonl");
    ASSERT_FALSE(log_before.empty());

    struct Source {
        const char* what;
        Headers headers;
    };
    const std::vector<Source> sources = {
        {"another site", {{"Origin", "http://evil.example"}}},
        {"an opaque origin", {{"Origin", "null"}}},
        {"this machine on another port", {{"Origin", "http://127.0.0.1:" + another_port()}}},
        {"a cross-site fetch that names no origin", {{"Sec-Fetch-Site", "cross-site"}}},
        {"a page of the same site on another port", {{"Origin", "http://localhost:" + p()}, {"Sec-Fetch-Site", "same-site"}}},
        {"two origins", {{"Origin", "http://127.0.0.1:" + p()}, {"Origin", "http://evil.example"}}},
    };
    struct Route {
        const char* path;
        std::string body;
        Headers headers;
    };
    const std::vector<Route> routes = {
        {"/api/capture", Json{{"path", transcript}}.dump(), {}},
        {"/api/capture", "{\"type\": \"user\"}\n", {{"X-Quarn-Filename", "upload.jsonl"}}},
        {"/api/compile", Json{{"workspace", proj}, {"host", "claude_code"}}.dump(), {}},
        {"/api/elicit", Json{{"session_id", "sess-1"}}.dump(), {}},
        {"/api/quit", "", {}},
        {"/api/nothing", "{}", {}},
    };
    for (const Source& s : sources) {
        for (const Route& r : routes) {
            Headers h = r.headers;
            // The route's own headers come first, then the source's.
            h.insert(h.end(), s.headers.begin(), s.headers.end());
            // to_port adds a valid Host, so the origin headers are the only thing wrong with the
            // request.
            const Reply reply = exchange(port(), http_request("POST", r.path, to_port(port(), h), r.body));
            EXPECT_EQ(reply.status, 403) << s.what << ": POST " << r.path;
            EXPECT_EQ(reply.json(), Json::parse(R"({"ok": false, "refuse": "Refused: cross-site request."})"))
                << s.what << ": POST " << r.path << ": " << reply.body;
        }
        // Reading the API is refused to other sites as well: the answers hold the person's transcripts.
        const Reply listing = get(port(), "/api/sessions", s.headers);
        EXPECT_EQ(listing.status, 403) << s.what;
    }
    // Nothing any refused request could have written exists: log, rules file, uploads, stored
    // reflection.
    EXPECT_EQ(read_text(store_root + "/memory.jsonl"), log_before);
    EXPECT_FALSE(fs::exists(proj + "/CLAUDE.md"));
    EXPECT_FALSE(fs::exists(store_root + "/uploads"));
    EXPECT_FALSE(fs::exists(store_root + "/reflections/sess-1.json"));
    EXPECT_TRUE(served->alive());
    EXPECT_TRUE(answers());

    // The page itself is served.
    const Reply own = post_json(port(), "/api/compile", Json{{"workspace", proj}},
                                {{"Origin", "http://127.0.0.1:" + p()}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.json().value("ok", false), true) << own.body;
    EXPECT_TRUE(fs::exists(proj + "/CLAUDE.md"));
}

TEST_F(Serve, ABodyIsReadOnlyWithinADeclaredPlainLength) {
    struct Case {
        const char* what;
        Headers headers;
        std::string body;  // all that is sent of it; the connection stays open
        int status;
    };
    const std::vector<Case> cases = {
        {"a length above the largest body, with nothing sent", {{"Content-Length", "22020097"}}, "", 413},
        {"a length that is no number", {{"Content-Length", "abc"}}, "", 413},
        {"a signed length", {{"Content-Length", "+5"}}, "", 413},
        {"two lengths", {{"Content-Length", "2"}, {"Content-Length", "3"}}, "", 413},
        {"a compressed body", {{"Content-Length", "8"}, {"Content-Encoding", "gzip"}}, "abcd", 415},
        {"a chunked body", {{"Transfer-Encoding", "chunked"}}, "", 411},
    };
    for (const Case& c : cases) {
        // The server's own wait for a body is longer than this: an answer within it was given
        // without waiting for the body.
        const Reply r = exchange(port(), http_request("POST", "/api/capture", to_port(port(), c.headers), c.body), 3);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.json().value("ok", true), false) << c.what;
        if (c.status == 413) {
            // Every 413 carries the same refusal text, web::REFUSE_TOO_LARGE.
            EXPECT_EQ(r.json().value("refuse", ""), web::REFUSE_TOO_LARGE) << c.what;
        }
    }
    // Without a length nothing is read: the request is one without a body.
    const Reply none = exchange(port(), "POST /api/capture HTTP/1.1\r\nHost: 127.0.0.1:" + p() + "\r\n\r\n", 3);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.json().value("refuse", ""), "Name a path, or upload a .jsonl file.");
    EXPECT_TRUE(answers());
}

TEST_F(Serve, AChunkedBodyIsRefusedWithoutBeingRead) {
    // Resident memory in kB from /proc, taken before the chunked request.
    const long before = served->resident_kb();
    ASSERT_GT(before, 0);
    const int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /api/capture HTTP/1.1\r\nHost: 127.0.0.1:" + p() +
                             "\r\nX-Quarn-Filename: big.jsonl\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Only the head is sent. It declares a chunked body and names an upload file.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Reads until the engine closes or stays silent for 10 s.
    const Reply r = parse_reply(read_until_closed(fd, 10));
    EXPECT_EQ(r.status, 411);
    // The body the client goes on sending has nowhere to go.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    std::size_t sent = 0;
    // Keeps sending up to 50 MiB. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
    // SIGPIPE that would kill the test.
    while (sent < (50u << 20)) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The loop ended early, so the connection stopped taking data before the client was done.
    EXPECT_LT(sent, 50u << 20);
    // Both values are in kB, so the engine grew by less than 30 MiB while the client kept sending.
    EXPECT_LT(served->resident_kb() - before, 30 * 1024);
    EXPECT_FALSE(fs::exists(store_root + "/uploads"));
    EXPECT_TRUE(answers());
}

TEST_F(Serve, TheRequestLogShowsApiRequestsWithoutControlBytes) {
    get(port(), "/api/health");
    get(port(), "/");
    get(port(), "/api/%1b%5b2J%07");
    // The log shows the printable "[2J" decoded, while the control bytes are written as uppercase
    // %1B and %07.
    ASSERT_TRUE(served->wait_for_output("  GET /api/%1B[2J%07 \u2192 404\n")) << served->output();
    const std::string out = served->output();
    EXPECT_NE(out.find("  GET /api/health \u2192 200\n"), std::string::npos) << out;
    // A request for the page itself "/" is not logged; only API requests are.
    EXPECT_EQ(out.find("GET / "), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST_F(Serve, CtrlCStopsItCleanly) {
    ASSERT_TRUE(answers());
    EXPECT_EQ(served->stop(SIGINT), 0);
    const std::string out = served->output();
    EXPECT_NE(out.find("Ctrl-C to stop.\n"), std::string::npos);
    // After SIGINT the output ends with the line "stopped", and the exit status is 0.
    EXPECT_EQ(out.substr(out.size() - std::string("\nstopped\n").size()), "\nstopped\n") << out;
}

TEST_F(Serve, SigtermStopsItCleanlyAndQuietly) {
    ASSERT_TRUE(answers());
    EXPECT_EQ(served->stop(SIGTERM), 0);
    // After SIGTERM the engine exits with status 0 and prints no "stopped".
    EXPECT_EQ(served->output().find("stopped"), std::string::npos);
}

TEST_F(Serve, QuitAnswersThenEndsTheProcess) {
    const Reply r = post(port(), "/api/quit", "");
    EXPECT_EQ(r.status, 200);
    // The reply comes before the process ends.
    EXPECT_EQ(r.json(), Json::parse(R"({"ok": true, "quitting": true})"));
    // Signal 0 sends nothing; stop only waits for the exit that quit started.
    EXPECT_EQ(served->stop(0), 0);
}

TEST(ServeArguments, OnlyALoopbackAddressIsServed) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"serve", "--host", "0.0.0.0", "--port", "0"}, "loopback"},
        {{"serve", "--host", "192.168.1.10", "--port", "0"}, "loopback"},
        {{"serve", "--host", "::", "--port", "0"}, "loopback"},
        {{"serve", "--host", "example.com", "--port", "0"}, "loopback"},
        {{"serve", "--port", "70000"}, "--port"},
        {{"--host", "0.0.0.0", "--port", "0", "--no-open"}, "loopback"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_quarn(c.args, dir.path(), serve_env(dir));
        // c.args[2] labels the case; in every case here it is the third argument.
        EXPECT_EQ(r.status, 2) << c.args[2] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Refused before listening: no banner is ever printed.
        EXPECT_EQ(r.out.find("QUARN is on"), std::string::npos) << r.out;
    }
}

TEST(ServeArguments, APortInUseEndsTheCommandWithItsSentence) {
    TempDir dir;
    Served first({"serve", "--port", "0"}, serve_env(dir), dir.path());
    ASSERT_GT(first.port(), 0);
    const std::string port = std::to_string(first.port());
    // The second engine asks for the port the first one holds.
    const RunResult r = run_quarn({"serve", "--port", port}, dir.path(), serve_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not listen on 127.0.0.1:" + port), std::string::npos) << r.err;
    // The failed second start leaves the first engine running.
    EXPECT_TRUE(first.alive());
}

TEST(DefaultCommand, OpensTheNewestSessionOrSaysThereIsNone) {
    TempDir dir;
    {
        // The scope ends this engine before the second one starts. --no-open is passed on every
        // run of the default command here.
        Served page({"--no-open", "--port", "0"}, serve_env(dir), dir.path());
        ASSERT_GT(page.port(), 0) << page.errors();
        ASSERT_TRUE(page.wait_for_output("Ctrl-C to stop.\n"));
        // With no session found there is no store line, and the output is exactly these three
        // lines.
        EXPECT_EQ(page.output(),
                  "QUARN is on http://127.0.0.1:" + std::to_string(page.port()) +
                      "\nNo Cursor or Claude Code session found yet. Drop a .jsonl on the page.\n"
                      "Local only. Nothing is published. Ctrl-C to stop.\n");
        EXPECT_EQ(page.stop(SIGTERM), 0);
    }
    // A Claude Code transcript in the person's projects folder.
    const std::string folder = dir / ".claude/projects/-home-me-sample";
    fs::create_directories(folder);
    const std::string copy = folder + "/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl";
    fs::copy_file(real_fixture(CLAUDE_SAMPLE), copy);
    // Read the same way as the copy, to learn the title and turn count the banner should name.
    const Session expected = read_session(copy);
    Served page({"--no-open", "--port", "0"}, serve_env(dir), dir.path());
    ASSERT_TRUE(page.wait_for_output("Ctrl-C to stop.\n"));
    // The banner uses the session id when the transcript has no title.
    const std::string title = expected.title.empty() ? expected.session_id : expected.title;
    EXPECT_NE(page.output().find("Newest session loaded: " + title + " \u00b7 " + std::to_string(expected.turns.size()) +
                                 " turns\n"),
              std::string::npos)
        << page.output();
    // The newest session is captured into the store under id_stem of its id.
    EXPECT_TRUE(fs::exists(dir / ("store/sessions/" + id_stem(expected.session_id) + ".json")));
    // Capture was the only thing logged.
    EXPECT_EQ(event_kinds_of(dir / "store"), std::vector<std::string>{"captured"});
    EXPECT_EQ(page.stop(SIGINT), 0);
}
