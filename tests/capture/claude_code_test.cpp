// The Claude Code reader: record selection, exact turn grouping, session fields, and files that
// are damaged in every way a file on disk can be.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "capture/claude_code.hpp"
#include "capture/cursor_test_support.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

std::string real(const std::string& rel) { return real_fixture("claude_code/" + rel); }

const std::string SLOPOMETRY = "-Users-tensortemplar-code-slopometry/0f112eb4-a676-476d-8986-d6c78693cd5b.jsonl";
const std::string DEEP = "-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl";
const std::string NEWEST = "-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl";
const std::string OLDEST = "-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl";
const std::string SOUND = "-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl";

std::vector<std::string> roles(const Session& s) {
    std::vector<std::string> out;
    for (const Turn& t : s.turns) out.push_back(t.role);
    return out;
}

int failed(const Turn& t) {
    int n = 0;
    for (const ToolResult& r : t.outcomes) n += r.error ? 1 : 0;
    return n;
}

Session read_lines(const std::string& text, const std::string& id = "fallback") {
    return read_claude_code_text(text, id);
}

std::string user_line(const std::string& uuid, const std::string& text) {
    return Json{{"type", "user"}, {"uuid", uuid}, {"sessionId", "s"}, {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}

std::string assistant_line(const std::string& uuid, const std::string& text) {
    return Json{{"type", "assistant"},
                {"uuid", uuid},
                {"message", {{"model", "m"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
               .dump() +
           "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Grouping, on a small file that holds every rule at once.

TEST(ClaudeCodeReader, GroupsTheSmallFixtureExactly) {
    Session s = read_claude_code(test_fixture("capture/claude_grouping.jsonl"));
    EXPECT_EQ(s.host, "claude_code");
    EXPECT_EQ(s.session_id, "sess-1");
    EXPECT_EQ(s.title, "Shop fixes");  // the custom title beats the summary, stripped
    EXPECT_EQ(s.workspace, "/home/ann/shop");
    EXPECT_EQ(s.source_path, "");  // set by the dispatch, not the reader
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
    for (std::size_t i = 0; i < s.turns.size(); ++i) EXPECT_EQ(s.turns[i].index, static_cast<std::int64_t>(i));

    // The result before any assistant turn is dropped; the prompt's bare file name starting with
    // "http" is not a path.
    EXPECT_EQ(s.turns[0].text, "Please read src/app/main.ts and fix http_client.go");
    EXPECT_EQ(s.turns[0].paths, std::vector<std::string>{"src/app/main.ts"});

    // Two assistant records across an interruption note form one turn; the re-appended duplicate
    // (same uuid, later in the file) contributes nothing.
    const Turn& a = s.turns[1];
    EXPECT_EQ(a.text, "Reading.");
    EXPECT_EQ(a.thinking, "plan the read");
    EXPECT_EQ(a.model, "m-1");
    ASSERT_EQ(a.tools.size(), 2u);
    EXPECT_EQ(a.tools[0].name, "Bash");
    EXPECT_EQ(a.tools[0].target, "cat src/app/main.ts");
    EXPECT_EQ(a.tools[1].name, "Read");
    EXPECT_EQ(a.paths, (std::vector<std::string>{"src/app/main.ts", "/home/ann/shop/README.md"}));
    ASSERT_EQ(a.outcomes.size(), 4u);
    // Traceback in the result: failed; the name comes from the call with the same id.
    EXPECT_EQ(a.outcomes[0].name, "Bash");
    EXPECT_TRUE(a.outcomes[0].error);
    EXPECT_EQ(a.outcomes[0].status, "error");
    // The sub-agent's call never registered its name.
    EXPECT_EQ(a.outcomes[1].tool_use_id, "t9");
    EXPECT_EQ(a.outcomes[1].name, "");
    EXPECT_EQ(a.outcomes[1].excerpt, "fine");
    // toolUseResult.interrupted overrides the block.
    EXPECT_EQ(a.outcomes[2].status, "interrupted");
    EXPECT_TRUE(a.outcomes[2].error);
    // The late result (after the next prompt) joins this turn; an empty result block gives a bare
    // result, named from the call and filled from stderr.
    EXPECT_EQ(a.outcomes[3].name, "Read");
    EXPECT_EQ(a.outcomes[3].status, "");
    EXPECT_FALSE(a.outcomes[3].error);
    EXPECT_EQ(a.outcomes[3].excerpt, "permission denied");

    EXPECT_EQ(s.turns[2].text, "thanks; the log said traceback once");
    // An assistant record with an empty content list still opens a turn.
    EXPECT_EQ(s.turns[3].text, "");
    EXPECT_EQ(s.turns[3].model, "m-2");
    EXPECT_EQ(s.turns[4].text, "Done.");

    EXPECT_EQ(s.signature.platform, "claude_code");
    EXPECT_EQ(s.signature.surface, "cli");
    EXPECT_EQ(s.signature.host_version, "2.0.1");
    EXPECT_EQ(s.signature.models, (std::vector<std::string>{"m-1", "m-2"}));
}

TEST(ClaudeCodeReader, SameFileSameTurns) {
    std::string path = test_fixture("capture/claude_grouping.jsonl");
    EXPECT_EQ(read_claude_code(path).to_dict(), read_claude_code(path).to_dict());
}

TEST(ClaudeCodeReader, TitleRules) {
    const std::string cwd = R"({"type":"user","uuid":"u","cwd":"/home/ann/shop/","message":{"content":"hi"}})";
    struct Case {
        std::string lines;
        std::string title;
    } cases[] = {
        {cwd, "shop"},
        {cwd + "\n" + R"({"type":"summary","summary":" Sum "})", "Sum"},
        {cwd + "\n" + R"({"type":"custom-title","customTitle":"Mine"})" + "\n" + R"({"type":"summary","summary":"S"})",
         "Mine"},
        // A later blank custom title replaces the earlier one, so the summary shows.
        {R"({"type":"custom-title","customTitle":"Mine"})" "\n" R"({"type":"custom-title","customTitle":" "})"
         "\n" R"({"type":"summary","summary":"S"})",
         "S"},
        // Titles that are not strings do not count.
        {R"({"type":"custom-title","customTitle":"Mine"})" "\n" R"({"type":"custom-title","customTitle":7})", "Mine"},
        {R"({"type":"user","message":{"content":"hi"}})", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(read_lines(k.lines).title, k.title) << k.lines;
}

TEST(ClaudeCodeReader, SessionFieldsTakeFirstAndLastValues) {
    std::string text =
        R"({"type":"progress","sessionId":"  ","cwd":"/a","version":"","entrypoint":""})" "\n"
        R"({"type":"progress","sessionId":" s-2 ","cwd":"/b","version":"1.0","entrypoint":"sdk-cli"})" "\n"
        R"({"type":"progress","sessionId":"s-3","cwd":"","version":"2.0","entrypoint":"vscode"})" "\n";
    Session s = read_lines(text);
    EXPECT_EQ(s.session_id, "s-2");
    EXPECT_EQ(s.workspace, "/b");
    EXPECT_EQ(s.signature.host_version, "1.0");
    EXPECT_EQ(s.signature.surface, "sdk-cli");
    EXPECT_TRUE(s.turns.empty());
}

TEST(ClaudeCodeReader, InterruptionNotesAndToolOnlyUserRecords) {
    std::string text = user_line("u1", "go") + assistant_line("a1", "part one") +
                       user_line("i1", "[Request interrupted by user]") +
                       user_line("i2", "  [Request interrupted] by the person") + assistant_line("a2", "part two") +
                       user_line("u2", "next");
    Session s = read_lines(text);
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "user"}));
    EXPECT_EQ(s.turns[1].text, "part one\n\npart two");
}

TEST(ClaudeCodeReader, SkippedRecordTypesAndShapes) {
    std::string text =
        R"({"type":"system","message":{"content":"x"}})" "\n"
        R"({"type":"attachment","message":{"content":"x"}})" "\n"
        R"({"type":"queue-operation","message":{"content":"x"},"content":[{"type":"text","text":"q"}]})" "\n"
        R"({"type":"user","message":"not an object"})" "\n"
        R"({"type":"assistant","message":{"content":"a string is no block list"}})" "\n"
        R"({"type":"weird","message":{"content":"x"}})" "\n"
        R"({"type":"user","isSidechain":true,"message":{"content":"side prompt"}})" "\n"
        R"({"type":"user","message":{"content":[" a ",{"type":"text","text":"b"},{"type":"image"},{"type":"text","text":3}]}})"
        "\n";
    Session s = read_lines(text);
    ASSERT_EQ(s.turns.size(), 1u);
    EXPECT_EQ(s.turns[0].text, "a\nb");
}

// ---------------------------------------------------------------------------------------------
// Real transcripts written by the host.

TEST(ClaudeCodeRealFiles, CompactionFileKeepsOneTurnPerPromptAndReply) {
    // 707 records with a compact boundary; 13 prompts of the person and the compaction summary (a
    // user record with string content, which the host wrote: its turn), each followed by one reply.
    Session s = read_claude_code(real(SLOPOMETRY));
    ASSERT_EQ(s.turns.size(), 28u);
    for (std::size_t i = 0; i < s.turns.size(); ++i) {
        EXPECT_EQ(s.turns[i].role, i % 2 ? "assistant" : i == 10 ? ROLE_HOST : "user") << i;
    }
    EXPECT_EQ(s.session_id, "0f112eb4-a676-476d-8986-d6c78693cd5b");
    EXPECT_EQ(s.title, "Fixed tests, added coverage tracking, cleaned code");  // the last of 3 summaries
    EXPECT_EQ(s.signature.host_version, "2.0.65");
    EXPECT_EQ(s.signature.models, std::vector<std::string>{"claude-opus-4-5-20251101"});
    EXPECT_TRUE(starts_with(s.turns[10].text, "This session is being continued from a previous conversation"));
    // Each call's result arrives in a user record and is folded into the reply that made it.
    EXPECT_EQ(s.turns[1].tools.size(), 28u);
    EXPECT_EQ(s.turns[1].outcomes.size(), 28u);
    EXPECT_EQ(failed(s.turns[9]), 6);
    EXPECT_GT(s.turns[1].thinking.size(), 1000u);
}

TEST(ClaudeCodeRealFiles, SlashCommandsAndErrors) {
    Session s = read_claude_code(real(DEEP));
    ASSERT_EQ(s.turns.size(), 20u);
    EXPECT_EQ(s.title, "Claude Code CLI Tool Development Summary");  // the second of two summaries
    // The /context and /model commands the host ran itself, each with its caveat and its output,
    // are six turns of the host; the person's first request follows.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.turns[static_cast<std::size_t>(i)].role, ROLE_HOST) << i;
    EXPECT_EQ(s.turns[6].role, "user");
    EXPECT_TRUE(starts_with(s.turns[1].text, "<command-name>/context</command-name>"));
    int errors = 0;
    std::size_t calls = 0, results = 0;
    for (const Turn& t : s.turns) {
        errors += failed(t);
        calls += t.tools.size();
        results += t.outcomes.size();
    }
    EXPECT_EQ(calls, 108u);  // 108 tool_use / tool_result pairs
    EXPECT_EQ(results, 108u);
    EXPECT_EQ(errors, 4);  // the four is_error results
    EXPECT_EQ(s.turns[7].thinking, "");
}

TEST(ClaudeCodeRealFiles, NewestFormat) {
    Session s = read_claude_code(real(NEWEST));
    // The session ends with the person's /exit: its caveat, the command and its output are the host's.
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant", "user", "assistant", "host", "host", "host"}));
    EXPECT_EQ(s.title, "worktrees");  // no title record: the last folder of the cwd
    EXPECT_EQ(s.signature.surface, "cli");
    EXPECT_EQ(s.signature.host_version, "2.1.114");
    // Thinking blocks carry only a signature: no thinking text.
    EXPECT_EQ(s.turns[1].thinking, "");
    EXPECT_EQ(s.turns[1].tools.size(), 27u);
    int agents = 0;
    for (const ToolCall& c : s.turns[1].tools) agents += c.name == "Agent" ? 1 : 0;
    EXPECT_GT(agents, 0);
}

TEST(ClaudeCodeRealFiles, OldestFormat) {
    Session s = read_claude_code(real(OLDEST));
    ASSERT_EQ(s.turns.size(), 7u);
    EXPECT_EQ(s.title, "Test Suite Reorganization: Improved Test File Structure");  // the last of 15 summaries
    EXPECT_EQ(s.signature.host_version, "1.0.24");
    EXPECT_EQ(s.signature.surface, "");
    EXPECT_EQ(failed(s.turns[1]) + failed(s.turns[3]), 6);
    EXPECT_FALSE(s.turns[3].thinking.empty());
}

TEST(ClaudeCodeRealFiles, QueueOperationsAndThinking) {
    Session s = read_claude_code(real(SOUND));
    ASSERT_EQ(s.turns.size(), 13u);
    EXPECT_EQ(s.title, "JSSoundRecorder");
    EXPECT_EQ(s.turns[0].role, "user");
    EXPECT_EQ(s.turns[2].role, "assistant");
    EXPECT_FALSE(s.turns[2].thinking.empty());
    EXPECT_EQ(s.turns[2].model, "claude-sonnet-4-5-20250929");
}

TEST(ClaudeCodeRealFiles, SidechainFilesGiveNoTurns) {
    // Sub-agent files: every record is a sidechain record.
    for (const std::string& rel :
         {std::string("-src-deep-manifest/agent-c8d9b115.jsonl"),
          std::string("-Users-dain-workspace-JSSoundRecorder/agent-3430b97e.jsonl"),
          std::string("-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1/subagents/"
                      "agent-a36efb2a1231c41e2.jsonl")}) {
        SidechainCounts counts;
        Session s = read_claude_code(real(rel), &counts);
        EXPECT_TRUE(s.turns.empty()) << rel;
        EXPECT_FALSE(s.session_id.empty()) << rel;  // the parent's session id
        EXPECT_GT(counts.sidechain, 0u) << rel;
        EXPECT_EQ(counts.main, 0u) << rel;
    }
    // The session they belong to: main-thread records, and no sidechain record of its own.
    SidechainCounts parent;
    EXPECT_EQ(read_claude_code(real(SOUND), &parent).turns.size(), 13u);
    EXPECT_GT(parent.main, 0u);
    EXPECT_EQ(parent.sidechain, 0u);
}

// ---------------------------------------------------------------------------------------------
// Damaged input: skipped or empty, never a crash or a hang.

TEST(ClaudeCodeDamaged, BrokenLinesAreSkipped) {
    std::string text = user_line("u1", "first") + "{\"type\":\"user\",\"message\":{\n" + "\x01\x02\xff garbage\n" +
                       "null\n\"text\"\n[{}]\n" + assistant_line("a1", "reply") +
                       R"({"type":"user","uuid":"u2","message":{"content":"trunc)";  // truncated last line
    Session s = read_lines(text);
    ASSERT_EQ(roles(s), (std::vector<std::string>{"user", "assistant"}));
}

TEST(ClaudeCodeDamaged, InvalidUtf8BecomesReplacementCharacters) {
    std::string text = R"({"type":"user","message":{"content":"caf)" "\xE9" R"( au lait"}})" "\n";
    Session s = read_lines(text);
    ASSERT_EQ(s.turns.size(), 1u);
    EXPECT_EQ(s.turns[0].text, "caf\xEF\xBF\xBD au lait");
}

// Undecodable bytes are repaired line by line: in a file large enough to be read into its own
// mapping, a damaged line between whole ones reads as U+FFFD and its neighbours are untouched,
// and a line that is both damaged and broken is skipped.
TEST(ClaudeCodeDamaged, InvalidUtf8InALargeFileIsRepairedPerLine) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += user_line("u" + std::to_string(i), "prompt " + std::to_string(i));
    const std::size_t before = read_lines(text).turns.size();
    text += "{\"type\":\"user\",\"message\":{\"content\":\"na\xef" "ve \xC3(\"}}\n";
    text += "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\n";  // damaged and unterminated
    text += user_line("last", "after the damage");
    const std::string path = dir / "big.jsonl";
    write_text(path, text);
    Session s = read_claude_code(path);
    ASSERT_EQ(s.turns.size(), before + 2);
    EXPECT_EQ(s.turns[before].text, "na\xEF\xBF\xBDve \xEF\xBF\xBD(");
    EXPECT_EQ(s.turns[before + 1].text, "after the damage");
    EXPECT_EQ(session_document(s), session_document(read_lines(text, "big")));
}

TEST(ClaudeCodeDamaged, LineEndingsOfEveryKind) {
    std::string text = "\xEF\xBB\xBF" + user_line("u1", "one");
    text.back() = '\r';
    text += assistant_line("a1", "two");
    text.pop_back();
    text += "\r\n" + user_line("u2", "three");
    EXPECT_EQ(read_lines(text).turns.size(), 3u);
}

TEST(ClaudeCodeDamaged, LineOfManyMegabytes) {
    std::string big(8 * 1024 * 1024, 'x');
    std::string text = user_line("u1", "go") +
                       Json{{"type", "assistant"},
                            {"uuid", "a1"},
                            {"message",
                             {{"content", Json::array({{{"type", "tool_use"},
                                                        {"id", "t"},
                                                        {"name", "Write"},
                                                        {"input", {{"file_path", "big.txt"}, {"content", big}}}}})}}}}
                           .dump() +
                       "\n" +
                       Json{{"type", "user"},
                            {"uuid", "r1"},
                            {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"},
                                                                   {"content", big}}})}}}}
                           .dump() +
                       "\n";
    Session s = read_lines(text);
    ASSERT_EQ(s.turns.size(), 2u);
    EXPECT_EQ(s.turns[1].tools[0].payload.size(), 20000u);
    ASSERT_EQ(s.turns[1].outcomes.size(), 1u);
    EXPECT_EQ(s.turns[1].outcomes[0].excerpt.size(), 2000u);
    EXPECT_EQ(s.turns[1].outcomes[0].name, "Write");
}

TEST(ClaudeCodeDamaged, DeeplyNestedJson) {
    // Far deeper than any parser limit: the line is skipped. Moderately deep nesting inside a tool
    // input is read and digested.
    std::string deep = R"({"type":"user","message":{"content":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}}\n";
    std::string nested = "1";
    for (int i = 0; i < 500; ++i) nested = "{\"k\":" + nested + "}";
    std::string moderate = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"T","input":)" +
                           nested + "}]}}\n";
    Session s = read_lines(user_line("u1", "go") + deep + moderate);
    ASSERT_EQ(s.turns.size(), 2u);
    EXPECT_EQ(s.turns[1].tools.size(), 1u);
    EXPECT_EQ(s.turns[1].tools[0].args_digest.size(), 16u);
}

TEST(ClaudeCodeDamaged, BinaryGarbage) {
    std::mt19937 rng(7);
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    TempDir dir;
    write_text(dir / "noise.jsonl", bytes);
    Session s = read_claude_code(dir / "noise.jsonl");
    EXPECT_TRUE(s.turns.empty());
    EXPECT_EQ(s.session_id, "noise");
    EXPECT_EQ(s.title, "");
}

TEST(ClaudeCodeDamaged, EmptyAndVanishedFiles) {
    TempDir dir;
    write_text(dir / "empty.jsonl", "");
    Session s = read_claude_code(dir / "empty.jsonl");
    EXPECT_TRUE(s.turns.empty());
    EXPECT_EQ(s.session_id, "empty");
    EXPECT_THROW(read_claude_code(dir / "gone.jsonl"), FileError);
    EXPECT_THROW(read_claude_code(dir.path()), FileError);
}

// ---------------------------------------------------------------------------------------------
// Where the host keeps its files.

TEST(ClaudeCodeFiles, ProjectsRootAndDiscovery) {
    TempDir dir;
    make_dirs(dir / "work/shop");
    EnvGuard root("QUARN_CLAUDE_PROJECTS", dir / "projects");
    EXPECT_EQ(Settings::from_environment().claude_projects_root(), dir / "projects");
    std::string ws = resolve_path(dir / "work/shop");
    std::string encoded = claude_encoded_cwd(dir / "work/../work/shop");
    EXPECT_EQ(encoded.find('/'), std::string::npos);
    EXPECT_EQ(encoded, [&] {
        std::string e = ws;
        for (char& c : e) c = c == '/' ? '-' : c;
        return e;
    }());
    EXPECT_TRUE(claude_discover(ws, Settings::from_environment()).empty());  // no folder yet
    std::string folder = dir / ("projects/" + encoded);
    make_dirs(folder + "/sub");
    write_text(folder + "/a.jsonl", "");
    write_text(folder + "/b.jsonl", "");
    write_text(folder + "/notes.txt", "");
    write_text(folder + "/sub/c.jsonl", "");
    make_dirs(folder + "/dir.jsonl");
    write_text(folder + "/agent-3430b97e.jsonl", "");  // a sub-agent's thread, part of a session
    std::vector<std::string> found = claude_discover(ws, Settings::from_environment());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{folder + "/a.jsonl", folder + "/b.jsonl"}));

    EnvGuard blank("QUARN_CLAUDE_PROJECTS", std::string("  "));
    EnvGuard home("HOME", dir.path());
    EXPECT_EQ(Settings::from_environment().claude_projects_root(), dir / ".claude/projects");
}

TEST(ClaudeCodeFiles, EncodedCwdReplacesSeparators) {
    EXPECT_EQ(claude_encoded_cwd("/home/ann/shop"), "-home-ann-shop");
}
