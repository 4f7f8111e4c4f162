// The capture dispatch (host sniff, read_session, discover_sessions) and the capture and
// sessions commands run end to end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "capture/capture.hpp"
#include "capture/cursor_test_support.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// One minimal record per host, each shaped for exactly one recogniser: a top-level type for Claude
// Code, a top-level role for Cursor, and type with data and parentId for Copilot.
const std::string CLAUDE_LINE = R"({"type":"user","sessionId":"s1","message":{"role":"user","content":"hello"}})";
const std::string CURSOR_LINE = R"({"role":"user","message":{"content":[{"type":"text","text":"hi"}]}})";
const std::string COPILOT_LINE = R"({"type":"session.start","data":{"sessionId":"c1"},"parentId":null,"id":"e1"})";
// A record of a sub-agent's thread, as Claude Code writes it beside the session.
const std::string SIDECHAIN_LINE =
    R"({"type":"user","isSidechain":true,"agentId":"a1","sessionId":"s1","message":{"role":"user","content":"look"}})";

// The refusal suffix appended right after the file's base name when no recogniser claims the file.
const std::string UNSUPPORTED =
    ": not a Cursor transcript (top-level role), a Claude Code transcript (top-level type), or a Copilot event "
    "log (type/data/parentId). Not supported yet.";

// Every copy ends in a newline, so repeat("", 40) gives 40 blank lines.
std::string repeat(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

// Sets a file's modification time (seconds since the epoch).
void touch_at(const std::string& path, long seconds) {
    // Access and modification times are both set to the same whole second; the discovery tests
    // order files by these values.
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), tv);
}

// Gives the refusal sentence, or an empty string when read_session succeeds; any other exception
// escapes and fails the test.
std::string message_of(const std::string& path, const std::string& host = "auto") {
    try {
        read_session(path, host);
    } catch (const UnsupportedSessionFile& e) {
        return e.sentence();
    }
    return "";
}

}  // namespace

// Each case is written to its own file, so one case's content cannot leak into the next.
TEST(SniffHost, RecognisersInOrder) {
    TempDir dir;
    struct Case {
        std::string text;
        std::optional<std::string> host;
    } cases[] = {
        {CLAUDE_LINE + "\n", "claude_code"},
        {R"({"type":"summary","summary":"t"})" "\n", "claude_code"},
        {CURSOR_LINE + "\n", "cursor"},
        {R"({"role":"assistant","content":"x"})" "\n", "cursor"},
        // "user" with a top-level role is not Claude Code; Cursor claims it.
        {R"({"type":"user","role":"user","message":{"content":"x"}})" "\n", "cursor"},
        {COPILOT_LINE + "\n", "copilot"},
        {R"({"type":"tool.execution_start","data":{},"parentId":"p"})" "\n", "copilot"},
        {R"({"type":"tool.execution_start","data":{}})" "\n", std::nullopt},  // no parentId key
        {R"({"type":"custom-title","customTitle":"t"})" "\n", std::nullopt},
        {"", std::nullopt},
        {"not json\n[1]\n", std::nullopt},
        // The first recognised record decides, even after housekeeping records.
        {R"({"type":"file-history-snapshot"})" "\n" + COPILOT_LINE + "\n" + CLAUDE_LINE + "\n", "copilot"},
    };
    int i = 0;
    for (const Case& k : cases) {
        std::string path = dir / ("f" + std::to_string(i++) + ".jsonl");
        write_text(path, k.text);
        EXPECT_EQ(sniff_host(path), k.host) << k.text;
    }
    // A missing file yields no host instead of throwing.
    EXPECT_EQ(sniff_host(dir / "missing.jsonl"), std::nullopt);
}

TEST(SniffHost, WindowOfSixtyFourLinesCountsBlankAndBrokenLines) {
    TempDir dir;
    std::string filler = repeat("", 40) + repeat("{broken", 23);  // 63 lines
    write_text(dir / "at64.jsonl", filler + CLAUDE_LINE + "\n");
    write_text(dir / "at65.jsonl", filler + "\n" + CLAUDE_LINE + "\n");
    write_text(dir / "crlf.jsonl", [&] {
        std::string t;
        for (int n = 0; n < 63; ++n) t += "{}\r\n";
        return t + CLAUDE_LINE + "\r\n";
    }());
    EXPECT_EQ(sniff_host(dir / "at64.jsonl"), "claude_code");
    EXPECT_EQ(sniff_host(dir / "at65.jsonl"), std::nullopt);
    EXPECT_EQ(sniff_host(dir / "crlf.jsonl"), "claude_code");
}

TEST(SniffHost, StrictUtf8InsideTheWindowOnly) {
    TempDir dir;
    write_text(dir / "bad.jsonl", "\xff\xfe\n" + CLAUDE_LINE + "\n");
    write_text(dir / "later.jsonl", CLAUDE_LINE + "\n" + repeat("{}", 70) + "\xff\n");
    EXPECT_EQ(sniff_host(dir / "bad.jsonl"), std::nullopt);
    EXPECT_EQ(sniff_host(dir / "later.jsonl"), "claude_code");
}

// A first line of more than eight million bytes is still recognised as Claude Code.
TEST(SniffHost, HugeFirstLineDoesNotStopTheSniff) {
    TempDir dir;
    std::string big = R"({"type":"user","message":{"content":")" + std::string(8 << 20, 'a') + "\"}}\n";
    write_text(dir / "big.jsonl", big);
    EXPECT_EQ(sniff_host(dir / "big.jsonl"), "claude_code");
}

// Missing paths, directories and the empty path are refused with the full path; the other
// sentences carry only the base name. An unknown host name gets the same sentence as an
// unrecognised file.
TEST(ReadSession, RefusalsCarryTheExactSentences) {
    TempDir dir;
    write_text(dir / "t.json", CLAUDE_LINE + "\n");
    write_text(dir / "noise.jsonl", "\x01\x02\n");
    write_text(dir / "empty.jsonl", "");
    make_dirs(dir / "folder.jsonl");
    EXPECT_EQ(message_of(dir / "missing.jsonl"), "not a file: " + (dir / "missing.jsonl"));
    EXPECT_EQ(message_of(dir / "folder.jsonl"), "not a file: " + (dir / "folder.jsonl"));
    EXPECT_EQ(message_of(""), "not a file: ");
    EXPECT_EQ(message_of(dir / "t.json"), "t.json: only .jsonl session transcripts are supported yet");
    EXPECT_EQ(message_of(dir / "noise.jsonl"), "noise.jsonl" + UNSUPPORTED);
    EXPECT_EQ(message_of(dir / "empty.jsonl"), "empty.jsonl" + UNSUPPORTED);
    write_text(dir / "ok.jsonl", CLAUDE_LINE + "\n");
    EXPECT_EQ(message_of(dir / "ok.jsonl", "gemini"), "ok.jsonl" + UNSUPPORTED);
}

// A sub-agent's own file reads as no turn under its parent's id; it is refused with a sentence
// that says so, whether the host was sniffed or named, and only when nothing of the main thread
// is in it.
TEST(ReadSession, SubAgentTranscriptsAreRefused) {
    // The sentence begins with the full path given, for both sniffed and named hosts.
    const std::string tail = " is a sub-agent transcript (every record is a sidechain); capture the session it "
                             "belongs to instead.";
    // Real sub-agent files both beside their session and under a subagents folder.
    for (const std::string rel : {"-Users-dain-workspace-JSSoundRecorder/agent-88061e52.jsonl",
                                  "-src-deep-manifest/agent-c8d9b115.jsonl",
                                  "-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1/subagents/"
                                  "agent-a4ca7529859c158c2.jsonl"}) {
        const std::string path = real_fixture("claude_code/" + rel);
        EXPECT_EQ(message_of(path), path + tail) << rel;
        EXPECT_EQ(message_of(path, "claude_code"), path + tail) << rel;
    }

    // Records without the flag do not count as main thread, yet one record flagged false keeps the
    // file even if it makes no turn; a flag that is not a boolean is read as main thread and its
    // record makes a turn.
    TempDir dir;
    const std::string main_user = R"({"type":"user","isSidechain":false,"sessionId":"s1","message":{"content":"go"}})";
    const std::string main_note =
        R"({"type":"user","isSidechain":false,"sessionId":"s1","message":{"content":"[Request interrupted by user]"}})";
    struct Case {
        const char* name;
        std::string text;
        bool refused;
        std::size_t turns;
    } cases[] = {
        {"only sidechain records", repeat(SIDECHAIN_LINE, 3), true, 0},
        {"sidechain records and records without the flag",
         R"({"type":"summary","summary":"t"})" "\n" + SIDECHAIN_LINE + "\n", true, 0},
        {"a main-thread record that makes no turn", SIDECHAIN_LINE + "\n" + main_note + "\n", false, 0},
        {"a main-thread turn among sidechain records", SIDECHAIN_LINE + "\n" + main_user + "\n", false, 1},
        {"no record carries the flag", R"({"type":"summary","summary":"t"})" "\n", false, 0},
        {"a flag that is not true or false", R"({"type":"user","isSidechain":"yes","message":{"content":"x"}})" "\n",
         false, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("c" + std::to_string(i++) + ".jsonl");
        write_text(path, c.text);
        if (c.refused) {
            EXPECT_EQ(message_of(path), path + tail) << c.name;
            continue;
        }
        // The host is named so that case files with no recognisable record can still be read.
        Session s = read_session(path, "claude_code");
        EXPECT_EQ(s.turns.size(), c.turns) << c.name;
    }
}

// A file that cannot be read is reported as such, with the reason, not as a format no host
// writes; sniffing and a named host give the same sentence.
TEST(ReadSession, UnreadableFileSaysWhy) {
    TempDir dir;
    // A prefix of the unsupported-format sentence, used to show the unreadable file is not
    // reported as an unknown format.
    const std::string UNKNOWN_FORMAT = "not a Cursor transcript";
    if (std::filesystem::exists("/proc/self/mem")) {
        // Opens, but reading its first byte fails (nothing is mapped at address 0), even for root.
        const std::string link = dir / "mem.jsonl";
        // The link gives the target a .jsonl name so it passes the extension check and reaches the
        // read.
        ASSERT_EQ(::symlink("/proc/self/mem", link.c_str()), 0);
        const std::string m = message_of(link);
        // rfind from position 0 returning 0 means the message starts with this prefix.
        EXPECT_EQ(m.rfind("could not read " + link + ": ", 0), 0u) << m;
        EXPECT_EQ(m.find(UNKNOWN_FORMAT), std::string::npos) << m;
        EXPECT_EQ(m.back(), '.') << m;
    }
    // A file of mode 000 stops only a user who is not root (the link above stops root too).
    if (::geteuid() != 0) {
        const std::string locked = dir / "locked.jsonl";
        write_text(locked, CLAUDE_LINE + "\n");
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        // The sentence ends with the system's text for EACCES and a full stop.
        const std::string expected = "could not read " + locked + ": " + std::strerror(EACCES) + ".";
        EXPECT_EQ(message_of(locked), expected);
        EXPECT_EQ(message_of(locked, "claude_code"), expected);
        ::chmod(locked.c_str(), 0644);
    }
}

// The capital extension is accepted, the link is followed to its target for source_path, and
// captured_at has 25 characters, as in a form like YYYY-MM-DDTHH:MM:SS+00:00: 10 for the date, 1
// for T, 8 for the time and 6 for the offset.
TEST(ReadSession, StampsSourceAndTimeAndAcceptsCapitalExtension) {
    TempDir dir;
    write_text(dir / "S.JSONL", CLAUDE_LINE + "\n");
    ::symlink((dir / "S.JSONL").c_str(), (dir / "link.jsonl").c_str());
    Session s = read_session(dir / "link.jsonl");
    EXPECT_EQ(s.host, "claude_code");
    EXPECT_EQ(s.session_id, "s1");
    EXPECT_EQ(s.source_path, resolve_path(dir / "S.JSONL"));
    ASSERT_EQ(s.captured_at.size(), 25u);
    EXPECT_TRUE(ends_with(s.captured_at, "+00:00"));
    EXPECT_EQ(s.captured_at[10], 'T');
}

TEST(ReadSession, NamedHostSkipsTheSniff) {
    TempDir dir;
    // The first record a recogniser knows lies beyond line 64.
    write_text(dir / "late.jsonl", repeat(R"({"type":"custom-title","customTitle":"Late"})", 70) + CLAUDE_LINE + "\n");
    // The 70 custom-title lines fill the whole sniff window, so without a named host the file is
    // refused.
    EXPECT_EQ(message_of(dir / "late.jsonl"), "late.jsonl" + UNSUPPORTED);
    // With the host named every line is read, so the title comes from the custom-title records and
    // the last line makes the one turn.
    Session s = read_session(dir / "late.jsonl", "claude_code");
    EXPECT_EQ(s.title, "Late");
    EXPECT_EQ(s.turns.size(), 1u);
    // A file of another host read as Claude Code: few or no turns, no failure.
    write_text(dir / "cursor.jsonl", CURSOR_LINE + "\n");
    EXPECT_TRUE(read_session(dir / "cursor.jsonl", "claude_code").turns.empty());
}

// Both hosts' real transcripts are recognised by sniffing alone.
TEST(ReadSession, RealFixturesOfEveryHostAreSniffed) {
    EXPECT_EQ(read_session(real_fixture("claude_code/-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl"))
                  .host,
              "claude_code");
    EXPECT_EQ(read_session(real_fixture("cursor/entireio-cli/real_session_tool_use.jsonl")).host, "cursor");
    // A sidechain file is still Claude Code's format.
    EXPECT_EQ(sniff_host(real_fixture("claude_code/-src-deep-manifest/agent-c8d9b115.jsonl")), "claude_code");
}

// HOME and the host folders are redirected into the temp dir and the Cursor projects variable is
// unset, so only the files made here are found.
TEST(DiscoverSessions, NewestFirstAcrossHostsWithStableTies) {
    TempDir dir;
    make_dirs(dir / "ws");
    const std::string ws = resolve_path(dir / "ws");
    EnvGuard home("HOME", dir / "home");
    EnvGuard claude("QUARN_CLAUDE_PROJECTS", dir / "claude");
    EnvGuard cursor("QUARN_CURSOR_TRANSCRIPTS", dir / "cursor");
    EnvGuard cursor_projects("QUARN_CURSOR_PROJECTS", std::nullopt);

    // Claude projects live in a folder named after the workspace path with each slash turned into
    // a dash.
    std::string encoded = ws;
    for (char& c : encoded) c = c == '/' ? '-' : c;
    const std::string cc = dir / ("claude/" + encoded);
    make_dirs(cc);
    write_text(cc + "/old.jsonl", CLAUDE_LINE + "\n");
    write_text(cc + "/new.jsonl", CLAUDE_LINE + "\n");
    make_dirs(dir / "cursor/chat1");
    write_text(dir / "cursor/chat1/chat1.jsonl", CURSOR_LINE + "\n");
    touch_at(cc + "/old.jsonl", 1000);
    touch_at(cc + "/new.jsonl", 3000);
    // old.jsonl and chat1.jsonl share 1000; new.jsonl at 3000 comes first, and the tie puts the
    // Cursor file before old.jsonl.
    touch_at(dir / "cursor/chat1/chat1.jsonl", 1000);  // ties with old.jsonl: Cursor first
    // Sub-agent threads beside a session, the newest files of all, belong to their session.
    write_text(cc + "/agent-3430b97e.jsonl", SIDECHAIN_LINE + "\n");
    write_text(cc + "/new/subagents/agent-a36efb2a1231c41e2.jsonl", SIDECHAIN_LINE + "\n");
    touch_at(cc + "/agent-3430b97e.jsonl", 5000);

    // The "ws/../ws" form must resolve to the same workspace; the agent files, though newest at
    // 5000, are absent from the list.
    std::vector<std::string> all = discover_sessions(dir / "ws/../ws", Settings::from_environment());
    EXPECT_EQ(all, (std::vector<std::string>{cc + "/new.jsonl", dir / "cursor/chat1/chat1.jsonl", cc + "/old.jsonl"}));
    // A host argument limits the list to that host; only the call with no host argument lists
    // both, and copilot, auto and ALL match nothing here.
    EXPECT_EQ(discover_sessions(ws, Settings::from_environment(), "claude_code"), (std::vector<std::string>{cc + "/new.jsonl", cc + "/old.jsonl"}));
    EXPECT_EQ(discover_sessions(ws, Settings::from_environment(), "cursor"), std::vector<std::string>{dir / "cursor/chat1/chat1.jsonl"});
    EXPECT_TRUE(discover_sessions(ws, Settings::from_environment(), "copilot").empty());
    EXPECT_TRUE(discover_sessions(ws, Settings::from_environment(), "auto").empty());
    EXPECT_TRUE(discover_sessions(ws, Settings::from_environment(), "ALL").empty());
}

// ---------------------------------------------------------------------------------------------
// The commands, run as the person runs them.

TEST(CaptureCommand, PaintsStoresAndLogs) {
    TempDir dir;
    const std::string store = dir / "store";
    std::string fixture = test_fixture("capture/claude_grouping.jsonl");
    // Runs the real command with its own store inside the temp dir.
    RunResult r = run_quarn({"--store", store, "capture", fixture}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Splits stdout into lines so each painted line can be checked by position.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t nl = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_GE(lines.size(), 10u);
    // The header joins title, host and session id.
    EXPECT_EQ(lines[0], "Shop fixes  \xC2\xB7  claude_code  \xC2\xB7  sess-1");
    EXPECT_EQ(lines[1], "5 turns");
    EXPECT_EQ(lines[2], "");
    // Each turn line has a padded index, the role padded to a fixed column, then the text.
    EXPECT_EQ(lines[3], "    0 user      Please read src/app/main.ts and fix http_client.go");
    // Tool and failure counts follow the text in brackets.
    EXPECT_EQ(lines[4], "    1 assistant Reading.  [2 tools]  [2 failed]");
    // A turn with no text still prints its role and the trailing space.
    EXPECT_EQ(lines[6], "    3 assistant ");
    EXPECT_EQ(lines[9], "No reflection has been written for this session yet. Nothing was checked.");
    EXPECT_EQ(lines[10], "stored: " + store + "/sessions/sess-1.json");
    EXPECT_TRUE(file_exists(store + "/sessions/sess-1.json"));

    // Again, as JSON: the same session file, a second event.
    RunResult j = run_quarn({"--store", store, "capture", "--json", fixture}, dir.path());
    ASSERT_EQ(j.status, 0) << j.err;
    Json doc = parse_json(j.out);
    EXPECT_EQ(doc["session_id"], "sess-1");
    EXPECT_EQ(doc["source_path"], resolve_path(fixture));
    EXPECT_EQ(doc["turns"].size(), 5u);
    // What is printed equals what is stored.
    EXPECT_EQ(doc, parse_json(read_text(store + "/sessions/sess-1.json")));
    EXPECT_EQ(j.out.substr(0, 17), "{\n \"session_id\": ");  // indented by one space per level
    // Counts captured events in the log: one per run, so two, while the session file was only
    // overwritten.
    int captured = 0;
    std::string log = read_text(store + "/memory.jsonl");
    std::size_t pos = 0;
    while ((pos = log.find("\"event\": \"captured\"", pos)) != std::string::npos) {
        ++captured;
        ++pos;
    }
    EXPECT_EQ(captured, 2);
    EXPECT_NE(log.find("\"session_id\": \"sess-1\", \"host\": \"claude_code\", \"turns\": 5, \"source\": "),
              std::string::npos);
}

// A refusal exits with status 2, prefixes "not captured: " to the sentence, and creates no log.
TEST(CaptureCommand, RefusalWritesNothing) {
    TempDir dir;
    const std::string store = dir / "store";
    write_text(dir / "t.txt", CLAUDE_LINE);
    RunResult r = run_quarn({"--store", store, "capture", dir / "t.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "not captured: t.txt: only .jsonl session transcripts are supported yet\n");
    RunResult m = run_quarn({"--store", store, "capture", dir / "none.jsonl"}, dir.path());
    EXPECT_EQ(m.status, 2);
    EXPECT_EQ(m.out, "not captured: not a file: " + (dir / "none.jsonl") + "\n");
    EXPECT_FALSE(file_exists(store + "/memory.jsonl"));
}

// Both refusals exit with status 2 and store nothing, neither a log nor a session file for the
// fixture's session.
TEST(CaptureCommand, SubAgentAndUnreadableFilesAreRefusedWithTheirCause) {
    TempDir dir;
    const std::string store = dir / "store";
    const std::string agent = real_fixture("claude_code/-Users-dain-workspace-JSSoundRecorder/agent-3430b97e.jsonl");
    RunResult r = run_quarn({"--store", store, "capture", agent}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "not captured: " + agent +
                         " is a sub-agent transcript (every record is a sidechain); capture the session it belongs "
                         "to instead.\n");
    if (std::filesystem::exists("/proc/self/mem")) {
        const std::string link = dir / "mem.jsonl";
        ASSERT_EQ(::symlink("/proc/self/mem", link.c_str()), 0);
        RunResult u = run_quarn({"--store", store, "capture", link}, dir.path());
        EXPECT_EQ(u.status, 2);
        EXPECT_EQ(u.out.rfind("not captured: could not read " + link + ": ", 0), 0u) << u.out;
    }
    EXPECT_FALSE(file_exists(store + "/memory.jsonl"));
    EXPECT_FALSE(file_exists(store + "/sessions/7acd37a8-2745-4b58-a8a9-46164b22ad9e.json"));
}

// A real transcript carries terminal sequences in what a local command printed. Painted, by
// `capture` and by `turn`, they show as escapes and reach no terminal; as JSON they stay exact.
TEST(CaptureCommand, TerminalSequencesArePaintedAsEscapes) {
    TempDir dir;
    const std::string store = dir / "store";
    const std::string file = real_fixture("claude_code/-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl");
    RunResult j = run_quarn({"--store", store, "capture", "--json", file}, dir.path());
    ASSERT_EQ(j.status, 0) << j.err;
    Json doc = parse_json(j.out);
    // -1 marks that no turn with the raw escape was found.
    std::int64_t index = -1;
    for (const Json& t : doc["turns"]) {
        // Finds the first turn whose text holds the raw ESC sequence, proving it survived into the
        // JSON.
        if (t["text"].get<std::string>().find("\x1b[?2026h") != std::string::npos) {
            index = t["index"].get<std::int64_t>();
            break;
        }
    }
    ASSERT_GE(index, 0) << "the fixture's terminal sequence did not survive into the JSON";

    RunResult painted = run_quarn({"--store", store, "capture", file}, dir.path());
    ASSERT_EQ(painted.status, 0) << painted.err;
    // No raw ESC byte reaches stdout; it appears as the literal text \x1b instead.
    EXPECT_EQ(painted.out.find('\x1b'), std::string::npos);
    EXPECT_NE(painted.out.find("<local-command-stdout>\\x1b[?2026h\\x1b[?2026l"), std::string::npos) << painted.out;

    // The turn command reads back from the store the capture runs wrote, by session id and turn
    // index.
    RunResult turn = run_quarn(
        {"--store", store, "turn", doc["session_id"].get<std::string>(), std::to_string(index)}, dir.path());
    ASSERT_EQ(turn.status, 0) << turn.err;
    EXPECT_EQ(turn.out.find('\x1b'), std::string::npos);
    EXPECT_NE(turn.out.find("\\x1b[1mContext Usage\\x1b[22m"), std::string::npos) << turn.out;
}

// Without --host the late record lies outside the sniff window and the capture is refused with
// status 2; naming the host succeeds and the header shows the custom title.
TEST(CaptureCommand, NamedHostOption) {
    TempDir dir;
    write_text(dir / "late.jsonl", repeat(R"({"type":"custom-title","customTitle":"Late"})", 70) + CLAUDE_LINE + "\n");
    RunResult a = run_quarn({"--store", dir / "st", "capture", dir / "late.jsonl"}, dir.path());
    EXPECT_EQ(a.status, 2);
    RunResult b = run_quarn({"--store", dir / "st", "capture", "--host", "claude_code", dir / "late.jsonl"}, dir.path());
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(b.out.substr(0, b.out.find('\n')), "Late  \xC2\xB7  claude_code  \xC2\xB7  s1");
}

// With no sessions the command exits with status 1 and names the resolved workspace, here given as
// the relative "ws" from the temp dir.
TEST(SessionsCommand, ListsOrSaysNoneFound) {
    TempDir dir;
    make_dirs(dir / "ws");
    const std::string ws = resolve_path(dir / "ws");
    std::map<std::string, std::string> env = {{"HOME", dir / "home"},
                                               {"QUARN_CLAUDE_PROJECTS", dir / "claude"},
                                               {"QUARN_CURSOR_TRANSCRIPTS", "\x01unset"},
                                               {"QUARN_CURSOR_PROJECTS", "\x01unset"}};
    RunResult none = run_quarn({"sessions", "ws"}, dir.path(), env);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no host sessions found for " + ws + "\n");

    std::string encoded = ws;
    for (char& c : encoded) c = c == '/' ? '-' : c;
    const std::string cc = dir / ("claude/" + encoded);
    make_dirs(cc);
    // The files get times 1000, 1001 and 1002, so s2 is newest and listed first.
    for (int i = 0; i < 3; ++i) {
        write_text(cc + "/s" + std::to_string(i) + ".jsonl", CLAUDE_LINE + "\n");
        touch_at(cc + "/s" + std::to_string(i) + ".jsonl", 1000 + i);
    }
    write_text(cc + "/agent-88061e52.jsonl", SIDECHAIN_LINE + "\n");  // a sub-agent's thread is no session
    // With no workspace argument the current directory, ws, is used; the agent file is left out.
    RunResult all = run_quarn({"sessions"}, ws, env);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, cc + "/s2.jsonl\n" + cc + "/s1.jsonl\n" + cc + "/s0.jsonl\n");
    RunResult two = run_quarn({"sessions", ws, "--limit", "2", "--host", "claude_code"}, dir.path(), env);
    EXPECT_EQ(two.out, cc + "/s2.jsonl\n" + cc + "/s1.jsonl\n");
    // A limit of 0 prints nothing and still exits with status 0.
    RunResult zero = run_quarn({"sessions", ws, "--limit", "0"}, dir.path(), env);
    EXPECT_EQ(zero.status, 0);
    EXPECT_EQ(zero.out, "");
    // Asking only for Cursor finds nothing and exits with status 1.
    RunResult other = run_quarn({"sessions", ws, "--host", "cursor"}, dir.path(), env);
    EXPECT_EQ(other.status, 1);
}

// The session document is written straight from the records and read straight back; both must
// agree byte for byte with the tree's forms, for every real transcript.
TEST(SessionDocument, StreamedFormEqualsTheTreeFormOnRealTranscripts) {
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(QUARN_REAL_FIXTURES)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        Session s;
        try {
            s = read_session(entry.path().string());
        } catch (const UnsupportedSessionFile&) {
            continue;
        }
        std::string doc = session_document(s);
        EXPECT_EQ(doc, json_indented(s.to_dict())) << entry.path();
        // Read back straight into the model: the same session as through the tree.
        std::string text = doc;
        EXPECT_EQ(session_document(read_session_document(text, "doc")), doc) << entry.path();
        ++checked;
    }
    // More than ten checked transcripts shows the fixture folder was actually walked.
    EXPECT_GT(checked, 10);
}
