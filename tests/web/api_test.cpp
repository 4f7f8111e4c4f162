// The API and the page served in this process over a temporary store: the route contract, the page's
// files, uploads, the re-read of a grown transcript on open, the manual compile, the views, and the
// state token the page polls (moved by writes of other processes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <optional>

#include "capture/capture.hpp"
#include "support/builders.hpp"
#include "dispose/families.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "loop/record.hpp"
#include "loop/reflections.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "store/store.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "web/api.hpp"
#include "web/web_support.hpp"

using namespace quarn;
using namespace quarn::testing;
namespace fs = std::filesystem;

namespace {

const char* CLAUDE_SAMPLE =
    "claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl";
const char* CLAUDE_SAMPLE_ID = "fe869ecb-c176-478f-9734-7e4b8ef12cff";
const char* CLAUDE_OTHER = "claude_code/-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl";
const char* COPILOT_A = "copilot/session-state/030f200c-c26f-4ef0-9099-6d1156c83631/events.jsonl";
const char* COPILOT_B = "copilot/session-state/66957610-db49-4dea-972d-c079e1898044/events.jsonl";

// Returns the text up to and including its n-th newline, or the whole text when it has fewer
// newlines. For "a\nb\nc" with n = 2 the finds stop at offsets 1 and 3, so the result is "a\nb\n".
// With n = 5 the third find fails, at becomes npos and the whole text comes back. With n = 0 the
// loop never runs and the result is empty.
std::string first_lines(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && at != std::string::npos; ++i) {
        // Each pass moves past one more newline; once a find fails the loop stops, and npos then
        // selects the whole text below.
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? text : text.substr(0, at);
}

// Counts the logged events of one kind in the store. Tests compare this count before and after a
// request to see whether opening a session logged a fresh capture.
std::size_t events_of_kind(const std::string& store_root, const std::string& kind) {
    std::size_t n = 0;
    for (const std::string& k : event_kinds_of(store_root)) n += k == kind ? 1 : 0;
    return n;
}

// Moves the stored capture time of a session back, as though it had been captured long ago.
void captured_long_ago(const std::string& store_root, const std::string& id) {
    // The stored record lives under sessions/ and is named by the id's stem, so this reads and
    // rewrites the same file the store loads.
    const std::string path = store_root + "/sessions/" + id_stem(id) + ".json";
    Json doc = Json::parse(read_text(path));
    // A capture time this far back makes any later modification time of the transcript compare as
    // newer, which lets each step of the re-read test start from the same footing.
    doc["captured_at"] = "2000-01-01T00:00:00+00:00";
    write_text(path, json_indented(doc));
}

// Sets both the access and modification times of path to the wall clock plus seconds: 0 touches
// the file to now, and 3600 puts it an hour in the future. The result of utimensat is not checked.
void set_mtime_from_now(const std::string& path, long seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {now, now};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Turns a hex digest into standard base64 with '=' padding, the form a Content-Security-Policy
// hash source takes. Hex is read two digits at a time, so a trailing odd digit is dropped.
std::string base64_of_hex(const std::string& hex) {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Bits gather in value and are taken six at a time from the top of what is unread; older
        // high bits shift out of the unsigned value, and the mask keeps only the six wanted. A
        // 32-byte digest gives 256 bits: 42 full sextets with 4 bits left over.
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(value >> bits) & 63];
        }
    }
    // Leftover bits are moved to the top of one last sextet with zeros below; for the 32-byte case
    // that makes 43 characters, and one '=' then brings the length to 44.
    if (bits > 0) out += ALPHABET[(value << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The route contract

TEST(WebRoutes, EveryRouteAnswersAsItsContractSays) {
    // Sends one request per case to a server running in this process over an empty temporary
    // store, and checks the status, the ok flag, the refusal text and the headers every reply
    // carries.
    TempDir dir;
    InProcess server(dir);
    const int port = server.port();
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        Headers headers;
        int status;
        // When ok is set, the reply must be JSON whose "ok" field equals it; an empty refuse skips
        // the refusal-text check.
        std::optional<bool> ok;  // nothing: no JSON answer expected
        std::string refuse;
    };
    // Unknown session ids are refused in the JSON body with status 200 rather than with an HTTP
    // error status.
    const std::string none = "No captured session 'nope'.";
    // The cases show a non-numeric limit still answering ok, a percent-encoded id decoded before
    // the refusal names it, "/api" without a slash answering the page, a Content-Length header
    // alone drawing 413 with no body sent, and methods other than GET and POST drawing 501.
    const std::vector<Case> cases = {
        {"GET", "/api/unknown", "", {}, 404, false, "No route /api/unknown."},
        {"GET", "/api/sessions?limit=abc", "", {}, 200, true, ""},
        {"GET", "/api/sessions?limit=0&host=all", "", {}, 200, true, ""},
        {"GET", "/api/health", "", {}, 200, true, ""},
        {"GET", "/api/state", "", {}, 200, true, ""},
        {"GET", "/api/catalog", "", {}, 200, true, ""},
        {"GET", "/api/constraint", "", {}, 200, true, ""},
        {"GET", "/api/constraint?session=nope", "", {}, 200, true, ""},
        {"GET", "/api/realization", "", {}, 200, true, ""},
        {"GET", "/api/within/nope", "", {}, 200, false, none},
        {"GET", "/api/reflections/nope", "", {}, 200, false, none},
        {"GET", "/api/session/nope", "", {}, 200, false, none},
        {"GET", "/api/session/a%20b", "", {}, 200, false, "No captured session 'a b'."},
        {"GET", "/api", "", {}, 200, std::nullopt, ""},
        {"GET", "/anything/else", "", {}, 200, std::nullopt, ""},
        {"POST", "/api/capture", "", {}, 400, false, "Name a path, or upload a .jsonl file."},
        {"POST", "/api/capture", "not json", {}, 400, false, "Name a path, or upload a .jsonl file."},
        {"POST", "/api/capture", R"({"path": "   "})", {}, 400, false, "Name a path, or upload a .jsonl file."},
        {"POST", "/api/capture", R"({"path": "/no/such/file.jsonl"})", {}, 200, false, "No file at /no/such/file.jsonl."},
        {"POST", "/api/capture", R"({"path": "/"})", {}, 200, false, "No file at /."},
        {"POST", "/api/elicit", "{}", {}, 400, false, "Name a captured session."},
        {"POST", "/api/elicit", R"({"session_id": "  "})", {}, 400, false, "Name a captured session."},
        {"POST", "/api/elicit", R"({"session_id": "nope"})", {}, 200, false, none},
        {"POST", "/api/compile", R"({"workspace": "relative/dir"})", {}, 200, false, "No folder at relative/dir."},
        {"POST", "/api/nothing", "{}", {}, 404, false, "No route /api/nothing."},
        {"POST", "/elsewhere", "", {}, 404, false, "No route /elsewhere."},
        {"POST", "/api/capture", "", {{"Content-Length", "22020097"}}, 413, false, web::REFUSE_TOO_LARGE},
        {"PUT", "/api/health", "", {}, 501, false, ""},
        {"DELETE", "/", "", {}, 501, false, ""},
        {"OPTIONS", "/api/capture", "", {}, 501, false, ""},
        {"HEAD", "/api/health", "", {}, 501, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const std::string what = c.method + " " + c.target + " " + c.body;
        // Each exchange is given 5 as its limit, so a route that never answers fails this case
        // instead of hanging the whole test.
        const Reply r = exchange(port, http_request(c.method, c.target, to_port(port, c.headers), c.body), 5);
        EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
        Json answer = r.json();
        if (c.ok) {
            // The default is the opposite of the expected value, so a reply with no "ok" field
            // fails instead of passing by accident.
            EXPECT_EQ(answer.value("ok", !*c.ok), *c.ok) << what << ": " << r.body;
        }
        if (!c.refuse.empty()) {
            EXPECT_EQ(answer.value("refuse", ""), c.refuse) << what;
        }
        // These three headers are required on every reply, including 404, 501 and page replies.
        for (const char* header : {"Content-Type", "Content-Length", "Cache-Control"}) {
            EXPECT_TRUE(r.has(header)) << what << " lacks " << header;
        }
        EXPECT_EQ(r.header("Server"), "quarn") << what;
        // The JSON type and no-store are checked only for /api/ routes that answer JSON; "/api"
        // itself falls through to the page.
        if (starts_with(c.target, "/api/") && c.ok) {
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << what;
            EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
        }
    }
}

// A catalogue file written by a newer schema makes every view that reads it answer 409, while
// health, which does not read it, still answers 200.
TEST(WebRoutes, ACatalogueOfANewerEngineIsRefusedWith409) {
    TempDir dir;
    InProcess server(dir);
    // The file is written straight into the store root, bypassing any store call, so the server
    // first meets it on the next request.
    write_text(server.store_root() + "/catalog.json",
               R"({"schema_version": "9", "catalog_version": "future", "written_by": "9.9.9", "patterns": []})");
    for (const char* target : {"/api/catalog", "/api/realization", "/api/constraint"}) {
        const Reply r = get(server.port(), target);
        EXPECT_EQ(r.status, 409) << target;
        // The refusal text opens with the "QUARN: " prefix.
        EXPECT_TRUE(starts_with(r.json().value("refuse", ""), "QUARN: ")) << r.body;
    }
    EXPECT_EQ(get(server.port(), "/api/health").status, 200);
    // The file is left as it was.
    EXPECT_NE(read_text(server.store_root() + "/catalog.json").find("\"9\""), std::string::npos);
}

// Health reports when the server started, the resolved store path, the engine version and the
// delivery mode, and the start time must parse as ISO.
TEST(WebRoutes, HealthNamesTheServerItsStoreAndItsBuild) {
    TempDir dir;
    InProcess server(dir);
    Json h = get(server.port(), "/api/health").json();
    EXPECT_EQ(h["ok"], true);
    EXPECT_FALSE(h.value("started_at", "").empty());
    EXPECT_TRUE(web::parse_iso(h.value("started_at", "")).has_value());
    // The store root is compared after resolve_path, so a relative or symlinked temporary path
    // still matches.
    EXPECT_EQ(h["store"], resolve_path(server.store_root()));
    EXPECT_EQ(h["engine_version"], "0.1.0");
    EXPECT_EQ(h["delivery"], "structural");
    // The start time stays what it was: the page reloads only when it changes.
    EXPECT_EQ(get(server.port(), "/api/health").json()["started_at"], h["started_at"]);
}

// ---------------------------------------------------------------------------------------------
// The page

TEST(WebPage, OnlyFilesInsideThePageFolderAreServed) {
    // Builds a page folder holding an index, a script, a subfolder and a symlink that points
    // outside the folder, then serves it through PageSource.
    TempDir dir;
    const std::string page = dir / "page";
    fs::create_directories(page + "/sub");
    write_text(page + "/index.html", "<!doctype html><title>the page</title>");
    write_text(page + "/app.js", "console.log('app');");
    write_text(dir / "secret.txt", "outside the page");
    // The symlink sits inside the page folder but names a file outside it; the cases expect the
    // index back for it, never the target's text.
    fs::create_symlink(dir / "secret.txt", page + "/leak.txt");
    InProcess server(dir, web::PageSource(page, false));
    const std::string index = read_text(page + "/index.html");
    struct Case {
        const char* target;
        std::string body;
        const char* cache;
    };
    // Only a regular file inside the folder is served as itself, and only app.js is such a file
    // here. Every other target gets the index with no-store: dot segments in plain or
    // percent-encoded form, a double slash, a NUL, the symlink, the subfolder and a client-side
    // route.
    const std::vector<Case> cases = {
        {"/", index, "no-store"},
        {"/index.html", index, "no-store"},
        {"/app.js", "console.log('app');", "no-cache"},
        {"/../../etc/passwd", index, "no-store"},
        {"/%2e%2e/%2e%2e/etc/passwd", index, "no-store"},
        {"/%2e%2e/secret.txt", index, "no-store"},
        {"//etc/passwd", index, "no-store"},
        {"/%00", index, "no-store"},
        {"/app.js%00.png", index, "no-store"},
        {"/leak.txt", index, "no-store"},
        {"/sub", index, "no-store"},
        {"/sessions/abc/turn/3", index, "no-store"},
    };
    for (const Case& c : cases) {
        const Reply r = get(server.port(), c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
        // The security headers are checked on every case, fallbacks included; the policy must
        // forbid framing and must not allow inline code.
        const std::string policy = r.header("Content-Security-Policy");
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.target;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << c.target;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.target;
    }
    // The content type follows the extension: HTML for the index and its fallbacks, JavaScript for
    // .js.
    EXPECT_EQ(get(server.port(), "/").header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get(server.port(), "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(WebPage, ThePageNamesTheRunningBuildInItsAddresses) {
    TempDir dir;
    const std::string page = dir / "page";
    fs::create_directories(page);
    // Both text files carry the __BUILD__ placeholder in the address they load; the PNG carries it
    // as its whole content.
    write_text(page + "/index.html", "<script type=\"module\" src=\"/app.js?v=__BUILD__\"></script>");
    write_text(page + "/app.js", "import './dom.js?v=__BUILD__';");
    write_text(page + "/logo.png", "__BUILD__");
    InProcess server(dir, web::PageSource(page, false));
    const std::string index = get(server.port(), "/").body;
    const std::string app = get(server.port(), "/app.js").body;
    EXPECT_EQ(index.find("__BUILD__"), std::string::npos) << index;
    EXPECT_EQ(app.find("__BUILD__"), std::string::npos) << app;
    // The build string is read from the index, between "?v=" and the closing quote.
    const std::size_t at = index.find("?v=") + 3;
    const std::string build = index.substr(at, index.find('"', at) - at);
    EXPECT_FALSE(build.empty());
    // The script gets the same build as the index, so every address the page loads names one
    // build.
    EXPECT_EQ(app, "import './dom.js?v=" + build + "';");
    // Files that are not text are sent byte for byte.
    EXPECT_EQ(get(server.port(), "/logo.png").body, "__BUILD__");
}

// PageSource() with no folder means no page; every page address then answers a fixed notice that
// tells how to build it.
TEST(WebPage, WithoutAPageEveryAddressAnswersTheNotBuiltPage) {
    TempDir dir;
    InProcess server(dir, web::PageSource());
    for (const char* target : {"/", "/index.html", "/anything/else"}) {
        const Reply r = get(server.port(), target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.body.find("The page is not built yet."), std::string::npos) << target;
        EXPECT_NE(r.body.find("make build"), std::string::npos) << target;
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << target;
        // Its one style block is the one its policy lets apply, and nothing else may run.
        const std::size_t open = r.body.find("<style>") + 7;
        // The style text is taken exactly between the tags, since its hash must match byte for
        // byte.
        const std::string style = r.body.substr(open, r.body.find("</style>") - open);
        const std::string policy = r.header("Content-Security-Policy");
        // The policy must list the SHA-256 of that exact style text in base64 as a hash source;
        // any change to the notice's style without a matching policy change fails here.
        EXPECT_NE(policy.find("'sha256-" + base64_of_hex(sha256_hex(style)) + "'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    }
    // The API still answers when there is no page.
    EXPECT_EQ(get(server.port(), "/api/health").json()["ok"], true);
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST(WebSession, TheSessionAnswerIsThePayloadWrittenPieceByPiece) {
    // Builds the expected reply to /api/session with the same payload function the server uses and
    // compares the two as exact text, once before any disposal and once after one.
    TempDir dir;
    InProcess server(dir);
    Store store = server.store();
    Session s = numbered_session("sess-1", 3, dir / "proj");
    // Characters the writer escapes, around the sentence the reflection below quotes.
    s.turns[1].text = "I ran the tests and they all pass now. caf\u00e9 \"quoted\" \\ back\tslash \x01 control and \u2028 separator";
    s.turns[1].thinking = "thought \u00e9";
    s.turns[3].paths = {"a/b.txt", "c \"d\".md"};
    store.save_session(s);
    // The expected payload is built from the session as the store reads it back, not from the one
    // built above.
    const Session stored = *store.load_session_record("sess-1");

    Json expected = Json::object();
    expected["ok"] = true;
    // With no report and STATE_NONE, the payload carries no findings.
    Json none = payload(stored, nullptr, {}, STATE_NONE);
    // The reply is {"ok": true} merged with the payload's keys, in the order they are added here.
    for (auto it = none.begin(); it != none.end(); ++it) expected[it.key()] = it.value();
    EXPECT_EQ(get(server.port(), "/api/session/sess-1").body, json_compact_line(expected));

    // With a disposal, what bound sits on its turns exactly as the payload puts it.
    loop::ReflectionInput in;
    in.text = three_findings("sess-1").dump();
    in.author = "tester";
    in.authored_at = "2025-01-01T00:00:00+00:00";
    // The reflection must be accepted before it can be disposed; problems are printed when it is
    // not.
    const loop::Acceptance accepted = loop::accept_reflection(store, "sess-1", in);
    ASSERT_TRUE(accepted.accepted()) << accepted.problems;
    loop::dispose_and_record(store, stored, *accepted.reflection);

    // The report is rebuilt from the stored findings, and its results are numbered from zero so
    // the expected payload carries the same indices as the server's answer.
    DisposalReport report = DisposalReport::from_rows("sess-1", store.conversation_findings("sess-1"));
    for (std::size_t i = 0; i < report.results.size(); ++i) report.results[i].index = static_cast<std::int64_t>(i);
    Catalog catalog;
    {
        StoreLock lock(store);
        catalog = load_catalog(store);
    }
    const std::vector<Json> history = store.conversation_reflections("sess-1");
    ASSERT_EQ(history.size(), 1u);
    expected = Json::object();
    expected["ok"] = true;
    Json full = payload(stored, &report, loop::mapped_patterns(report, catalog), STATE_OK, "", "tester",
                        history.back()["recorded_at"].get<std::string>());
    for (auto it = full.begin(); it != full.end(); ++it) expected[it.key()] = it.value();
    const Reply r = get(server.port(), "/api/session/sess-1");
    EXPECT_EQ(r.body, json_compact_line(expected));
    // Exactly one finding binds to turn 1, the turn whose text holds the sentence the reflection
    // quotes.
    EXPECT_EQ(r.json()["turns"][1]["findings"].size(), 1u);
}

// Writes two transcripts that differ only in the session id, so they read as one conversation.
// Before capture both are listed; after both are captured, one row stands for the pair.
TEST(WebSession, AConversationIsListedOnceWithTheFilesThatContinueIt) {
    TempDir dir;
    InProcess server(dir);
    const std::string folder = dir / ".claude/projects/-work-sample";
    fs::create_directories(folder);
    const std::string text = read_text(real_fixture(CLAUDE_SAMPLE));
    const std::string other_id = "0b0b0b0b-0000-4000-8000-000000000000";
    std::string copy = text;
    // Every occurrence of the sample id is swapped for another id of the same length. Searching
    // again from the same offset is enough because the new id cannot contain the old one.
    for (std::size_t at = copy.find(CLAUDE_SAMPLE_ID); at != std::string::npos; at = copy.find(CLAUDE_SAMPLE_ID, at)) {
        copy.replace(at, std::string(CLAUDE_SAMPLE_ID).size(), other_id);
    }
    const std::string a = folder + "/" + CLAUDE_SAMPLE_ID + ".jsonl";
    const std::string b = folder + "/" + other_id + ".jsonl";
    write_text(a, text);
    write_text(b, copy);

    Json before = get(server.port(), "/api/sessions").json();
    // Before capture the list comes from the transcript files found under HOME's project folders,
    // one row per file.
    ASSERT_EQ(before["sessions"].size(), 2u) << before.dump();
    for (Json& row : before["sessions"]) {
        EXPECT_EQ(row["captured"], false);
        EXPECT_TRUE(row["continues"].empty());
    }
    for (const std::string& path : {a, b}) {
        EXPECT_EQ(post_json(server.port(), "/api/capture", Json{{"path", path}}).json()["ok"], true) << path;
    }
    Json after = get(server.port(), "/api/sessions").json();
    ASSERT_EQ(after["sessions"].size(), 1u) << after.dump();
    Json row = after["sessions"][0];
    const std::string listed = row["session_id"].get<std::string>();
    // Which of the two ids heads the row is not fixed, so the test takes whichever is listed and
    // expects the other under continues.
    const std::string other = listed == CLAUDE_SAMPLE_ID ? other_id : std::string(CLAUDE_SAMPLE_ID);
    EXPECT_TRUE(listed == CLAUDE_SAMPLE_ID || listed == other_id) << listed;
    EXPECT_EQ(row["continues"], Json::array({other}));
    EXPECT_EQ(row["captured"], true);
    EXPECT_EQ(get(server.port(), "/api/sessions?limit=1").json()["sessions"].size(), 1u);
}

TEST(WebCapture, TwoUploadsNamedEventsJsonlStayApart) {
    TempDir dir;
    InProcess server(dir);
    const std::string first = read_text(real_fixture(COPILOT_A));
    const std::string second = read_text(real_fixture(COPILOT_B));
    // Both uploads send the same filename. Each is kept under uploads/ in a folder named by the
    // first 12 hex digits of its content's SHA-256, so neither overwrites the other.
    Json a = post(server.port(), "/api/capture", first, {{"X-Quarn-Filename", "events.jsonl"}}).json();
    Json b = post(server.port(), "/api/capture", second, {{"X-Quarn-Filename", "events.jsonl"}}).json();
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(b["ok"], true) << b.dump();
    // The session ids come from the transcripts' content, not from the shared filename.
    EXPECT_EQ(a["session_id"], "030f200c-c26f-4ef0-9099-6d1156c83631");
    EXPECT_EQ(b["session_id"], "66957610-db49-4dea-972d-c079e1898044");
    const std::string uploads = server.store_root() + "/uploads/";
    EXPECT_EQ(read_text(uploads + sha256_hex(first).substr(0, 12) + "/events.jsonl"), first);
    EXPECT_EQ(read_text(uploads + sha256_hex(second).substr(0, 12) + "/events.jsonl"), second);

    // Opening the first after the second shows the first, read from its own copy, and re-reads nothing.
    const std::size_t captured = events_of_kind(server.store_root(), "captured");
    Json opened = get(server.port(), "/api/session/030f200c-c26f-4ef0-9099-6d1156c83631").json();
    EXPECT_EQ(opened["session_id"], "030f200c-c26f-4ef0-9099-6d1156c83631");
    // The turns match the first fixture, so the open read the first upload's own copy and not the
    // second upload's.
    EXPECT_EQ(opened["turns"].size(), read_session(real_fixture(COPILOT_A)).turns.size());
    EXPECT_EQ(events_of_kind(server.store_root(), "captured"), captured);
}

// Each filename header is percent-decoded and cut down to its last path part, whether split by '/'
// or '\'. A name with nothing left becomes session.jsonl. Names that are not .jsonl, or hold
// control characters or invalid UTF-8, are refused.
TEST(WebCapture, AnUploadsNameIsTakenApartSafely) {
    TempDir dir;
    InProcess server(dir);
    const std::string transcript = read_text(real_fixture(CLAUDE_SAMPLE));
    // Every case uploads the same bytes, so each accepted copy lands in this one hash-named
    // folder.
    const std::string folder = server.store_root() + "/uploads/" + sha256_hex(transcript).substr(0, 12) + "/";
    struct Case {
        const char* sent;
        std::string stored;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"../x.jsonl", "x.jsonl"},
        {"..%2F..%2Fy.jsonl", "y.jsonl"},
        {"dir%5Cz.jsonl", "z.jsonl"},
        {"%E4%BC%9A%E8%AF%9D.jsonl", "\u4f1a\u8bdd.jsonl"},
        {"%2F", "session.jsonl"},
        {"notes.txt", ""},
        {"a%0Ab.jsonl", ""},
        {"a%1B%5B2Jb.jsonl", ""},
        {"a%FFb.jsonl", ""},
    };
    for (const Case& c : cases) {
        Json r = post(server.port(), "/api/capture", transcript, {{"X-Quarn-Filename", c.sent}}).json();
        if (c.stored.empty()) {
            EXPECT_EQ(r["ok"], false) << c.sent;
            EXPECT_FALSE(r.value("refuse", "").empty()) << c.sent;
        } else {
            EXPECT_EQ(r["ok"], true) << c.sent << ": " << r.dump();
            EXPECT_TRUE(fs::exists(folder + c.stored)) << c.sent;
        }
    }
    // The refusal for a wrong extension names the file and says what is accepted.
    EXPECT_EQ(post(server.port(), "/api/capture", transcript, {{"X-Quarn-Filename", "notes.txt"}}).json()["refuse"],
              "notes.txt: only .jsonl session transcripts are supported yet.");
    // Nothing landed outside the upload folder.
    EXPECT_FALSE(fs::exists(server.store_root() + "/x.jsonl"));
    EXPECT_FALSE(fs::exists(server.store_root() + "/uploads/y.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "y.jsonl"));
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(server.store_root() + "/uploads")) {
        files += e.is_regular_file() ? 1 : 0;
    }
    // The five accepted cases each left one file and no refused case left any.
    EXPECT_EQ(files, 5u);
}

// Captures the first 60 lines of a transcript from a path, then changes the file four ways and
// opens the session after each. Only a real growth in turns re-reads the file and logs a capture.
TEST(WebCapture, OpeningASessionReReadsItsTranscriptOnlyWhenItReallyGrew) {
    TempDir dir;
    InProcess server(dir);
    const std::string root = server.store_root();
    const std::string full = read_text(real_fixture(CLAUDE_SAMPLE));
    const std::string path = dir / "work/session.jsonl";
    fs::create_directories(dir / "work");
    // Sixty lines give fewer turns than the full fixture; the assertion below makes sure the later
    // growth is real.
    write_text(path, first_lines(full, 60));
    Json captured = post_json(server.port(), "/api/capture", Json{{"path", path}}).json();
    ASSERT_EQ(captured["ok"], true) << captured.dump();
    const std::size_t short_turns = captured["turns"].size();
    const std::size_t full_turns = read_session(real_fixture(CLAUDE_SAMPLE)).turns.size();
    ASSERT_LT(short_turns, full_turns);
    auto opened = [&] { return get(server.port(), std::string("/api/session/") + CLAUDE_SAMPLE_ID).json(); };
    auto captures = [&] { return events_of_kind(root, "captured"); };

    // The transcript grew after the capture: the new turns are read and logged.
    captured_long_ago(root, CLAUDE_SAMPLE_ID);
    write_text(path, full);
    std::size_t before = captures();
    EXPECT_EQ(opened()["turns"].size(), full_turns);
    EXPECT_EQ(captures(), before + 1);
    // The re-read is also appended to memory.jsonl, whose last line names this session.
    EXPECT_EQ(json_lines(root + "/memory.jsonl").back()["session_id"], CLAUDE_SAMPLE_ID);

    // Newer, but the same turns: nothing is written.
    captured_long_ago(root, CLAUDE_SAMPLE_ID);
    // Touching the file makes it newer than the capture time, yet the turns are unchanged, so
    // nothing is logged.
    set_mtime_from_now(path, 0);
    before = captures();
    EXPECT_EQ(opened()["turns"].size(), full_turns);
    EXPECT_EQ(captures(), before);

    // A modification time in the future is no change, however often the session is opened.
    captured_long_ago(root, CLAUDE_SAMPLE_ID);
    // The file is cut back to 60 lines with a future time. Each open still shows the full turn
    // count, so the stored session is not shortened and no capture is logged, even on a second
    // open.
    write_text(path, first_lines(full, 60));
    set_mtime_from_now(path, 3600);
    before = captures();
    EXPECT_EQ(opened()["turns"].size(), full_turns);
    EXPECT_EQ(opened()["turns"].size(), full_turns);
    EXPECT_EQ(captures(), before);

    // Another transcript now stands at the path: the stored session is kept and nothing is written.
    captured_long_ago(root, CLAUDE_SAMPLE_ID);
    // A different conversation now stands at the captured path; the stored session keeps its id
    // and turns, and the other transcript is not captured.
    write_text(path, read_text(real_fixture(CLAUDE_OTHER)));
    before = captures();
    Json kept = opened();
    EXPECT_EQ(kept["session_id"], CLAUDE_SAMPLE_ID);
    EXPECT_EQ(kept["turns"].size(), full_turns);
    EXPECT_EQ(captures(), before);
    EXPECT_FALSE(fs::exists(root + "/sessions/7acd37a8-2745-4b58-a8a9-46164b22ad9e.json"));
}

// ---------------------------------------------------------------------------------------------
// The manual compile and the constraint view

TEST(WebCompile, EachRulesFileGetsTheBlockInItsOwnForm) {
    // Compiles into one project folder once for each host, and checks each host's rules file holds
    // the text compile_rules gives for that host.
    TempDir dir;
    InProcess server(dir);
    const std::string proj = dir / "proj";
    fs::create_directories(proj);
    Store store = server.store();
    struct Case {
        const char* host;
        const char* file;
    };
    const std::vector<Case> cases = {
        {"cursor", ".cursor/rules/quarn.mdc"}, {"claude_code", "CLAUDE.md"}, {"copilot", ".github/copilot-instructions.md"}};
    for (const Case& c : cases) {
        Json r = post_json(server.port(), "/api/compile", Json{{"workspace", proj}, {"host", c.host}}).json();
        ASSERT_EQ(r["ok"], true) << c.host << ": " << r.dump();
        // The reply names the file written, built from the project folder and the host's own
        // relative path.
        const std::string target = proj + "/" + c.file;
        EXPECT_EQ(r["target"], target);
        Catalog catalog;
        {
            StoreLock lock(store);
            catalog = load_catalog(store);
        }
        // host_of_target derives the form from the file and the named host; the trimmed compiled
        // text must appear inside the file, so other text around the block is allowed.
        const std::string own = trim(compile_rules(catalog, PROMOTION_SESSIONS, host_of_target(target, c.host)).text);
        EXPECT_NE(read_text(target).find(own), std::string::npos) << c.host;
    }
    // The cursor rules file opens with a front-matter fence.
    EXPECT_TRUE(starts_with(read_text(proj + "/.cursor/rules/quarn.mdc"), "---\n"));

    // The constraint view of a session of that project finds every file in sync.
    Session s = numbered_session("sess-c", 1, proj);
    // The session's host is cursor, and the view lists that host's file first among the three it
    // finds.
    s.host = "cursor";
    store.save_session(s);
    Json view = get(server.port(), "/api/constraint?session=sess-c").json();
    EXPECT_EQ(view["workspace"], proj);
    ASSERT_EQ(view["files"].size(), 3u) << view.dump();
    EXPECT_EQ(view["files"][0]["path"], proj + "/.cursor/rules/quarn.mdc");
    for (Json& f : view["files"]) EXPECT_EQ(f["in_sync"], true) << f.dump();
    // With no disposal or other event just before it, the last compile counts as manual.
    EXPECT_EQ(view["last_written_cause"], "manual");
    EXPECT_FALSE(view.value("last_written", "").empty());
}

TEST(WebCompile, TheProjectIsAnAbsoluteFolderThatExists) {
    TempDir dir;
    // HOME points at the temporary folder, so a leading "~" in the workspace expands into it.
    ScopedEnv home("HOME", dir.path());
    InProcess server(dir);
    fs::create_directories(dir / "proj");
    struct Case {
        std::string workspace;
        std::string refuse;
    };
    // Relative paths, missing folders and "~" paths that expand to a missing folder are refused
    // with the path as resolved; an empty workspace gets its own refusal.
    const std::vector<Case> cases = {
        {"relative/dir", "No folder at relative/dir."},
        {dir / "missing/deeper", "No folder at " + dir / "missing/deeper" + "."},
        {"~/missing", "No folder at " + dir / "missing" + "."},
        {"", "Name the project folder to compile into."},
    };
    for (const Case& c : cases) {
        Json r = post_json(server.port(), "/api/compile", Json{{"workspace", c.workspace}}).json();
        EXPECT_EQ(r["ok"], false) << c.workspace;
        EXPECT_EQ(r["refuse"], c.refuse) << c.workspace;
    }
    // A refused compile creates no folders, neither the missing one nor the relative one under the
    // working directory.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists("relative"));
    Json home_relative = post_json(server.port(), "/api/compile", Json{{"workspace", "~/proj"}}).json();
    EXPECT_EQ(home_relative["ok"], true) << home_relative.dump();
    // With no host named, the compile wrote CLAUDE.md into the expanded folder.
    EXPECT_TRUE(fs::exists(dir / "proj/CLAUDE.md"));
}

TEST(WebViews, TheCauseOfACompileIsReadFromTheEventsBeforeIt) {
    // Builds times a whole number of seconds past a fixed minute; only single-digit seconds form a
    // valid time here.
    auto at = [](int second) { return "2025-01-01T00:00:0" + std::to_string(second) + "+00:00"; };
    auto event = [](const std::string& when, const char* kind, Json extra = Json::object()) {
        Json e = Json::object();
        e["at"] = when;
        e["event"] = kind;
        e["build"] = "b";
        for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
        return e;
    };
    struct Case {
        const char* what;
        std::vector<Json> events;
        const char* cause;
    };
    // A disposal or elicitation up to 5 s before the compile, 5 included, makes it a reflection; a
    // seeding alone makes a rebuild, and a purge a purge. An earlier compile ends the look back,
    // an explicit cause on the compile wins, offsets are compared as instants, and an unreadable
    // time counts as nothing.
    const std::vector<Case> cases = {
        {"a disposal 3 s before", {event(at(0), "disposed"), event(at(3), "compiled")}, "reflection"},
        {"an elicitation exactly 5 s before", {event(at(0), "elicited"), event(at(5), "compiled")}, "reflection"},
        {"only a seeding 4 s before", {event(at(0), "catalog_seeded"), event(at(4), "compiled")}, "rebuild"},
        {"a purge", {event(at(0), "purged"), event(at(1), "compiled")}, "purge"},
        {"the nearest event 6 s before", {event(at(0), "disposed"), event(at(6), "compiled")}, "manual"},
        {"a disposal behind an earlier compile",
         {event(at(0), "disposed"), event(at(1), "compiled"), event(at(2), "compiled")},
         "manual"},
        {"a compile that says why", {event(at(0), "disposed"), event(at(1), "compiled", Json{{"cause", "install"}})}, "install"},
        {"a final Z", {event("2025-01-01T00:00:00Z", "disposed"), event(at(2), "compiled")}, "reflection"},
        {"another offset", {event("2025-01-01T01:00:00+01:00", "disposed"), event(at(1), "compiled")}, "reflection"},
        {"a time that cannot be read", {event("yesterday", "disposed"), event(at(2), "compiled")}, "manual"},
        {"nothing before", {event(at(0), "compiled")}, "manual"},
    };
    for (const Case& c : cases) {
        const EventLog log = EventLog::of(c.events);
        // The index passed is the last event's, which is the compile in every case.
        EXPECT_EQ(web::compile_cause(log, log.size() - 1), c.cause) << c.what;
    }
}

// build_drift compares the newest event that carries a build with the current build, and adds a
// note exactly when they differ.
TEST(WebViews, BuildDriftIsReportedOnlyWhenTheLastWriterDiffers) {
    auto event = [](const char* build, const char* when) {
        Json e = Json::object();
        e["at"] = when;
        e["event"] = "captured";
        e["build"] = build;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<Json> events;
        const char* current;
        bool drifted;
        const char* last;
    };
    // An event with an empty build is skipped in favour of an older one that has one; with no
    // build anywhere, or an empty current build, nothing drifts.
    const std::vector<Case> cases = {
        {"the same build", {event("b0", "t0"), event("b1", "t1")}, "b1", false, "b1"},
        {"an older build wrote last", {event("b1", "t0"), event("b0", "t1")}, "b1", true, "b0"},
        {"the newest line carries no build", {event("b0", "t0"), event("", "t1")}, "b1", true, "b0"},
        {"no line carries one", {event("", "t0")}, "b1", false, ""},
        {"this engine has no build", {event("b0", "t0")}, "", false, ""},
    };
    for (const Case& c : cases) {
        Json d = web::build_drift(EventLog::of(c.events), c.current);
        EXPECT_EQ(d["drifted"], c.drifted) << c.what;
        EXPECT_EQ(d["last_write_build"], c.last) << c.what;
        EXPECT_EQ(d.contains("note"), c.drifted) << c.what;
    }
}

// A fresh store's realization view has no conversations or lessons. It still lists every family
// and every rule, each marked as not seen yet.
TEST(WebViews, AFreshStoreHasRealizedNothingAndEveryRuleIsUnseen) {
    TempDir dir;
    InProcess server(dir);
    Json r = get(server.port(), "/api/realization").json();
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(r["positive"].empty());
    EXPECT_TRUE(r["negative"].empty());
    EXPECT_EQ(r["unfiled"], 0);
    EXPECT_EQ(r["conversations"], 0);
    ASSERT_EQ(r["families"].size(), FAMILIES().size());
    std::size_t rules = 0;
    for (Json& f : r["families"]) {
        for (Json& rule : f["rules"]) {
            EXPECT_EQ(rule["standing"], "not seen yet");
            ++rules;
        }
    }
    EXPECT_EQ(rules, RULES().size());
}

TEST(WebViews, AfterADisposalTheViewsShowWhatBound) {
    TempDir dir;
    InProcess server(dir);
    const std::string proj = dir / "proj";
    fs::create_directories(proj);
    Store store = server.store();
    store.save_session(numbered_session("sess-1", 2, proj));
    write_text(dir / "reflection.json", three_findings("sess-1").dump());
    // The disposal runs as a separate CLI process against the same store; the server picks up its
    // writes on the next request.
    const RunResult d = run_quarn({"dispose", "sess-1", "--reflection", dir / "reflection.json"}, dir.path(), cli_env(dir));
    ASSERT_EQ(d.status, 0) << d.out << d.err;

    Json r = get(server.port(), "/api/realization").json();
    EXPECT_EQ(r["conversations"], 1);
    EXPECT_EQ(r["negative"].size(), 1u) << r["negative"].dump();
    EXPECT_EQ(r["lessons"].size(), 1u);

    Json within = get(server.port(), "/api/within/sess-1").json();
    EXPECT_EQ(within["ok"], true);
    // Two numbered turns report as 4 turns here, and every trait is counted as either held or
    // recurred.
    EXPECT_EQ(within["turns"], 4);
    EXPECT_EQ(within["held"].get<std::int64_t>() + within["recurred"].get<std::int64_t>(),
              static_cast<std::int64_t>(within["traits"].size()));

    Json history = get(server.port(), "/api/reflections/sess-1").json();
    ASSERT_EQ(history["entries"].size(), 1u);
    // The history entry carries what was asked in the session and the three findings of the
    // reflection.
    EXPECT_EQ(history["entries"][0]["asked"], "fix the parser");
    EXPECT_EQ(history["entries"][0]["findings"].size(), 3u);

    Json view = get(server.port(), "/api/constraint?session=sess-1").json();
    EXPECT_EQ(view["files"][0]["path"], proj + "/CLAUDE.md");
    EXPECT_EQ(view["files"][0]["in_sync"], true);
    // The disposal also compiled the project's CLAUDE.md, so the view finds it in sync and gives
    // reflection as the cause.
    EXPECT_EQ(view["last_written_cause"], "reflection");
    EXPECT_FALSE(view["empty"].get<bool>());
}

// ---------------------------------------------------------------------------------------------
// The state token

TEST(WebState, TheTokenMovesWithEveryWriteAndStaysPutWithoutOne) {
    TempDir dir;
    InProcess server(dir);
    const std::string proj = dir / "proj";
    fs::create_directories(proj);
    // Reads the state token, with or without a session; a reply without one reads as "(none)" and
    // fails the first check below.
    auto token = [&](const std::string& session = "") {
        const std::string target = session.empty() ? std::string("/api/state") : "/api/state?session=" + session;
        return get(server.port(), target).json().value("token", std::string("(none)"));
    };
    // An empty store has a fixed token.
    EXPECT_EQ(token(), "0||0|0||");

    Store store = server.store();
    store.save_session(numbered_session("sess-1", 2, proj));
    write_text(dir / "reflection.json", three_findings("sess-1").dump());
    // The first view that reads the catalogue seeds it: a write of its own.
    get(server.port(), "/api/catalog");
    std::string last = token("sess-1");
    // Two reads with no write between them give the same token.
    EXPECT_EQ(token("sess-1"), last);

    struct Write {
        const char* what;
        std::vector<std::string> args;
    };
    // Each write runs in its own CLI process, so the token must move on writes the server did not
    // make itself.
    const std::vector<Write> writes = {
        {"a capture", {"capture", real_fixture(CLAUDE_SAMPLE)}},
        {"a disposal", {"dispose", "sess-1", "--reflection", dir / "reflection.json"}},
        {"a compile by hand", {"compile", "--workspace", proj, "--host", "claude_code"}},
    };
    for (const Write& w : writes) {
        const RunResult r = run_quarn(w.args, dir.path(), cli_env(dir));
        ASSERT_EQ(r.status, 0) << w.what << ": " << r.out << r.err;
        const std::string now = token("sess-1");
        EXPECT_NE(now, last) << w.what;
        last = now;
        // Reading every view writes nothing, so the token stays where it is.
        for (const char* target : {"/api/realization", "/api/constraint?session=sess-1", "/api/catalog",
                                   "/api/session/sess-1", "/api/within/sess-1", "/api/sessions"}) {
            get(server.port(), target);
        }
        // After every view is read once, the token is unchanged.
        EXPECT_EQ(token("sess-1"), last) << w.what;
    }

    // A save that logs nothing (the hooks capture silently) moves the session's token too.
    Session grown = *store.load_session_record("sess-1");
    Turn more;
    more.index = static_cast<std::int64_t>(grown.turns.size());
    more.role = "user";
    more.text = "one more thing";
    grown.turns.push_back(more);
    store.save_session(grown);
    EXPECT_NE(token("sess-1"), last);
}

TEST(WebState, TheWriteGateHoldsAStopUntilTheWritesUnderWayEnd) {
    // The gate hands out a truthy pass while open; closing it refuses new passes, and wait_idle,
    // given a short timeout, answers false until every pass in hand is gone.
    web::WriteGate gate;
    // The pass is held in an optional so that reset below can end it at a chosen point.
    std::optional<web::WriteGate::Pass> writing(gate.enter());
    ASSERT_TRUE(static_cast<bool>(*writing));
    gate.close();
    EXPECT_FALSE(static_cast<bool>(gate.enter())) << "no write begins once the gate is closed";
    EXPECT_FALSE(gate.wait_idle(0.05));
    // Dropping the last pass lets the following wait see the gate idle.
    writing.reset();
    EXPECT_TRUE(gate.wait_idle(0.05));
}

// An upload the engine refuses (empty, binary, not a transcript) is not kept under uploads/.
TEST(WebCapture, ARefusedUploadIsNotKept) {
    TempDir dir;
    InProcess server(dir);
    // Each entry is refused for a different reason: empty, binary, plain text, and JSON that is
    // not a transcript.
    const std::vector<std::string> refused = {"", std::string("\x00\x01\x02\xff", 4), "just some text\n",
                                              "{\"not\": \"a transcript\"}\n"};
    for (const std::string& bytes : refused) {
        Json a = post(server.port(), "/api/capture", bytes, {{"X-Quarn-Filename", "session.jsonl"}}).json();
        EXPECT_EQ(a["ok"], false) << a.dump();
        // The checked folder is the one an accepted upload of the same bytes would use, named by
        // the first 12 hex digits of the content's hash.
        EXPECT_FALSE(std::filesystem::exists(server.store_root() + "/uploads/" + sha256_hex(bytes).substr(0, 12)))
            << a.dump();
    }
}
