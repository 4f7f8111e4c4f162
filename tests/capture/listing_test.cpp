// The machine-wide listing: rows of the three hosts newest first, project labels found by asking
// the file system, and Claude Code titles from bounded windows of each transcript.
#include <gtest/gtest.h>

#include "capture/cursor.hpp"
#include "capture/cursor_test_support.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// Claude Code's folder name for a path: every "/" becomes "-".
std::string claude_name(const std::string& path) {
    // For example, "/home/ann/my-proj" becomes "-home-ann-my-proj". A dash inside a folder name
    // can then no longer be told from a separator, and project_label must resolve that.
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '-';
    }
    return out;
}

// One transcript line of about `bytes` bytes that names no title.
std::string filler(std::size_t bytes) {
    std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
    std::string tail = "\"}]}}\n";
    // When bytes exceeds the head and tail together, the line is exactly bytes long. Otherwise the
    // text holds one 'f', so the line stays valid JSON but is longer than asked.
    std::size_t n = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 1;
    return head + std::string(n, 'f') + tail;
}

std::string title_line(const std::string& title) {
    return Json{{"type", "custom-title"}, {"customTitle", title}, {"sessionId", "s"}}.dump() + "\n";
}

// Lines of filler up to about `bytes` bytes.
std::string padding(std::size_t bytes) {
    std::string out;
    while (out.size() + 4096 <= bytes) out += filler(4096);
    if (bytes > out.size()) out += filler(bytes - out.size());
    return out;
}

TEST(ProjectLabel, AsksTheFileSystemWhichSplitExists) {
    TempDir t;
    // The folders must exist, because project_label finds the right split by checking which paths
    // exist on disk.
    make_dir(t / "home/ann/my-proj/app");
    make_dir(t / "Users/pat/shop-data-tools/x");
    // Because "shop" exists beside "shop-data-tools", a resolver that stopped at the first
    // existing prefix would pick the wrong folder.
    make_dir(t / "Users/pat/shop");
    make_dir(t / "home/ann/shop_data/app");
    make_dir(t / "home/ann/.config/app");
    make_dir(t / "deep/a/b");
    // Expected labels are the last two components of the folder found. In the .config case, the
    // character 10 positions past the encoded temp root follows "-home-ann-" and is the '.'; it is
    // replaced with '-', so the label must be found even when the dot was flattened too. An
    // encoding that matches nothing comes back unchanged.
    struct Case {
        std::string encoded;
        std::string label;
    } cases[] = {
        {claude_name(t / "home/ann/my-proj/app"), "my-proj/app"},                 // a dash inside a folder name
        {claude_name(t / "Users/pat/shop-data-tools/x"), "shop-data-tools/x"},   // a sibling "shop" does not win
        {flatten_path(t / "home/ann/shop_data/app"), "shop_data/app"},           // Cursor's flattened name
        {claude_name(t / "home/ann/.config/app").replace(claude_name(t.path()).size() + 10, 1, "-"), ".config/app"},
        {claude_name(t / "deep/a/b/vanished/more"), "a/b"},                      // the deepest folder reached
        {"-zz9-no-such-root-here", "-zz9-no-such-root-here"},                  // nothing reached
        {"", ""},
    };
    // Streaming the encoded name lets a failure show which case broke.
    for (const Case& c : cases) EXPECT_EQ(project_label(c.encoded), c.label) << c.encoded;
}

class ClaudeTitleTest : public ::testing::Test {
protected:
    TempDir dir;
    // Every call rewrites the same t.jsonl, so a second call within a test replaces the first
    // file's content.
    std::string file(const std::string& text) {
        std::string p = dir / "t.jsonl";
        write_text(p, text);
        return p;
    }
};

TEST_F(ClaudeTitleTest, NamedEarlyInALargeFileComesFromTheHead) {
    // The name sits about 500 bytes in, ahead of more than a mebibyte of filler, and the expected
    // result shows its surrounding spaces trimmed.
    std::string text = filler(500) + title_line(" Early name ") + padding(1 << 20);
    EXPECT_EQ(claude_code_title(file(text)), "Early name");
}

TEST_F(ClaudeTitleTest, TheNewestNameInTheTailWins) {
    std::string text = title_line("head name") + padding(400000) + title_line("older") + padding(20000) +
                       title_line("newest") + title_line("   ") + filler(300);
    EXPECT_EQ(claude_code_title(file(text)), "newest");
    // Named well before the last lines, and named across the start of the last lines.
    EXPECT_EQ(claude_code_title(file(padding(400000) + title_line("mid-tail") + padding(100000))), "mid-tail");
    std::string edge = padding(400000) + title_line("edge");
    // With fewer than TITLE_QUICK_BYTES bytes after it, the "edge" record begins before the last
    // TITLE_QUICK_BYTES of the file and ends inside them. The assertion checks that padding did
    // not overshoot.
    std::string after = padding(TITLE_QUICK_BYTES - 30);
    ASSERT_LT(after.size(), TITLE_QUICK_BYTES);
    EXPECT_EQ(claude_code_title(file(edge + after)), "edge");
}

TEST_F(ClaudeTitleTest, SummaryThenLastPrompt) {
    // Expected: whitespace runs collapse to single spaces and the title is cut to 80 characters,
    // that is "please" (6) + space + "fix" (3) + space + 69 'z' = 80.
    std::string prompt = Json{{"type", "last-prompt"}, {"lastPrompt", "  please\n\n  fix   " + std::string(100, 'z')}}.dump() + "\n";
    std::string summary = Json{{"type", "summary"}, {"summary", " Refactor the parser "}}.dump() + "\n";
    // The summary wins even though the last-prompt record comes after it.
    EXPECT_EQ(claude_code_title(file(filler(100) + summary + prompt + filler(100))), "Refactor the parser");
    EXPECT_EQ(claude_code_title(file(filler(100) + prompt)), "please fix " + std::string(69, 'z'));
    // A record that merely has a "summary" key is no summary record.
    std::string keyed = R"({"type":"user","toolUseResult":{"summary":"not a title"}})" "\n";
    EXPECT_EQ(claude_code_title(file(keyed + filler(100))), "");
}

TEST_F(ClaudeTitleTest, ARecordStraddlingTheTailWindowIsFoundInTheHead) {
    // The file is about 300 KiB, so the tail window starts near 44 KiB, inside the head window.
    std::string before = padding(300000 - TITLE_TAIL_BYTES - 20);
    std::string text = before + title_line("straddling name") + padding(TITLE_TAIL_BYTES - 40);
    std::size_t tail_start = text.size() - TITLE_TAIL_BYTES;
    // These two assertions place the tail window's start strictly inside the title record, so the
    // tail read sees only part of that line.
    ASSERT_GT(tail_start, before.size());
    ASSERT_LT(tail_start, before.size() + title_line("straddling name").size());
    EXPECT_EQ(claude_code_title(file(text)), "straddling name");
}

TEST_F(ClaudeTitleTest, ANameOutsideBothWindowsIsNotSought) {
    // The custom title lies about 100000 bytes in, followed by about 400000 bytes of padding, so
    // the summary at the end is expected even though a custom title exists.
    std::string text = padding(100000) + title_line("middle") + padding(400000) +
                       Json{{"type", "summary"}, {"summary", "from the tail"}}.dump() + "\n";
    EXPECT_EQ(claude_code_title(file(text)), "from the tail");
}

TEST_F(ClaudeTitleTest, BadFilesGiveNoTitle) {
    EXPECT_EQ(claude_code_title(dir / "missing.jsonl"), "");
    EXPECT_EQ(claude_code_title(dir.path()), "");
    EXPECT_EQ(claude_code_title(file("")), "");
    // A binary prefix and an unterminated record give no title rather than an error.
    EXPECT_EQ(claude_code_title(file(std::string("\xff\xfe\"custom-title\"\x00\x01", 18) + "\n{\"type\":\"custom-title\"")), "");
    // An invalid UTF-8 byte (0xC3 before the closing quote) is expected as the replacement
    // character U+FFFD, not a failure.
    EXPECT_EQ(claude_code_title(file(R"({"type":"custom-title","customTitle":"caf)" "\xC3" "\"}\n")), "caf\xEF\xBF\xBD");
}

class ListingTest : public ::testing::Test {
protected:
    TempDir t;
    // The guards are built after t and destroyed before it, so the variables are restored while
    // the temp folder still exists. HOME points at the temp folder, where SetUp writes
    // .copilot/session-state.
    EnvGuard home{"HOME", t.path()};
    EnvGuard claude{"QUARN_CLAUDE_PROJECTS", t / "claude"};
    EnvGuard cursor{"QUARN_CURSOR_PROJECTS", t / "cursor"};
    EnvGuard state{"QUARN_CURSOR_STATE_DB", t / "state.vscdb"};

    const std::string chat1 = "11111111-1111-4111-8111-111111111111";
    const std::string chat2 = "22222222-2222-4222-8222-222222222222";
    std::string cursor_ws = t / "work/shop_data";
    std::string claude_ws = t / "work/my-proj";
    std::string cursor_file, cursor_file2, claude_file, copilot_file, copilot_file2;

    void SetUp() override {
        make_dir(cursor_ws);
        make_dir(claude_ws);
        // Cursor transcripts sit under the flattened workspace name as
        // agent-transcripts/{chat}/{chat}.jsonl.
        const std::string ws = t / ("cursor/" + flatten_path(cursor_ws) + "/agent-transcripts");
        cursor_file = ws + "/" + chat1 + "/" + chat1 + ".jsonl";
        cursor_file2 = ws + "/" + chat2 + "/" + chat2 + ".jsonl";
        write_text(cursor_file, "{}\n");
        write_text(cursor_file2, "{}\n");
        // This decoy and the two that follow are neither {chat}/{chat}.jsonl files nor under
        // agent-transcripts; the tests expect only two Cursor rows.
        write_text(ws + "/33333333-3333-4333-8333-333333333333/other.jsonl", "{}\n");  // no {chat}.jsonl
        write_text(ws + "/subagents/subagents.jsonl", "{}\n");
        write_text(t / "cursor/no-transcripts-here/x.jsonl", "{}\n");
        {
            // The store is closed at the end of this scope, before any test reads it.
            StateDb db(t / "state.vscdb");
            db.header(chat1, R"({"name": "Shop chat"})");
            // chat2 is marked as a sub-agent, and its row (newest, mtime 500) is expected to have
            // an empty title.
            db.header(chat2, R"({"name": "Helper"})", 1);
        }
        claude_file = t / ("claude/" + claude_name(claude_ws) + "/abc.jsonl");
        write_text(claude_file, title_line("Claude chat"));
        // Neither this .txt file nor the agent-*.jsonl threads below may count; the tests expect
        // one Claude Code row.
        write_text(t / ("claude/" + claude_name(claude_ws) + "/notes.txt"), "x");
        // Sub-agent threads beside the session and in its own folder: parts of it, not sessions.
        write_text(t / ("claude/" + claude_name(claude_ws) + "/agent-3430b97e.jsonl"), title_line("a sub-agent"));
        write_text(t / ("claude/" + claude_name(claude_ws) + "/abc/subagents/agent-a36efb2a1231c41e2.jsonl"),
                   title_line("another sub-agent"));
        const std::string cp = t / ".copilot/session-state";
        copilot_file = cp + "/sess-a/events.jsonl";
        write_text(copilot_file, "{}\n");
        // Keys repeat here; the test expects the last cwd ("/srv/app") and the quoted last name.
        write_text(cp + "/sess-a/workspace.yaml", "id: sess-a\ncwd: /old\nname: first\ncwd: /srv/app\nname: \"Quoted 'name'\"\n");
        copilot_file2 = cp + "/sess-b/events.jsonl";
        // sess-b has no workspace.yaml, so its project is expected from the session.start record's
        // cwd and its title is empty.
        write_text(copilot_file2, R"({"type":"session.start","parentId":null,"data":{"context":{"cwd":"/from/log"}}})" "\n");
        // The copilot count of 2 shows that this pending session is not listed.
        write_text(cp + "/pending-session-1/events.jsonl", "{}\n");
    }
};

TEST_F(ListingTest, RowsOfEveryHostNewestFirst) {
    // The distinct times 500, 400, 300, 200, 100 fix the expected order across all three hosts.
    set_file_mtime(cursor_file, 100);
    set_file_mtime(cursor_file2, 500);
    set_file_mtime(claude_file, 300);
    set_file_mtime(copilot_file, 400);
    set_file_mtime(copilot_file2, 200);
    std::vector<SessionRow> rows = all_sessions(Settings::from_environment());
    std::vector<std::string> paths;
    for (const SessionRow& r : rows) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{cursor_file2, copilot_file, claude_file, copilot_file2, cursor_file}));

    const SessionRow& c = rows[4];
    EXPECT_EQ(c.host, "cursor");
    EXPECT_EQ(c.session_id, chat1);
    EXPECT_EQ(c.title, "Shop chat");
    EXPECT_EQ(c.project, "work/shop_data");
    EXPECT_EQ(c.folder, "shop_data");
    EXPECT_EQ(c.filename, chat1 + ".jsonl");
    EXPECT_DOUBLE_EQ(c.mtime, 100.0);
    // 3 bytes is the size of "{}\n".
    EXPECT_EQ(c.size_bytes, 3u);
    EXPECT_EQ(rows[0].title, "");  // a sub-agent's name is not a title

    const SessionRow& cl = rows[2];
    EXPECT_EQ(cl.host, "claude_code");
    EXPECT_EQ(cl.session_id, "abc");
    EXPECT_EQ(cl.title, "Claude chat");
    EXPECT_EQ(cl.project, "work/my-proj");
    EXPECT_EQ(cl.folder, "my-proj");

    EXPECT_EQ(rows[1].host, "copilot");
    EXPECT_EQ(rows[1].session_id, "sess-a");
    EXPECT_EQ(rows[1].title, "Quoted 'name");
    EXPECT_EQ(rows[1].project, "/srv/app");
    EXPECT_EQ(rows[1].folder, "app");
    EXPECT_EQ(rows[3].project, "/from/log");
    EXPECT_EQ(rows[3].title, "");

    Json j = rows[2].to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "filename", "session_id", "host", "title", "project", "folder",
                                              "mtime", "size_bytes"}));
}

TEST_F(ListingTest, EqualTimesKeepHostOrderAndLimitsCut) {
    for (const std::string& f : {cursor_file, cursor_file2, claude_file, copilot_file, copilot_file2}) set_file_mtime(f, 1000);
    // A limit of 0 is expected to return all five rows. With equal times, rows keep host order:
    // cursor, claude_code, copilot.
    std::vector<SessionRow> rows = all_sessions(Settings::from_environment(), "all", 0);
    std::vector<std::string> hosts;
    for (const SessionRow& r : rows) hosts.push_back(r.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"cursor", "cursor", "claude_code", "copilot", "copilot"}));
    EXPECT_EQ(all_sessions(Settings::from_environment(), "all", 3).size(), 3u);
    EXPECT_EQ(all_sessions(Settings::from_environment(), "copilot").size(), 2u);
    EXPECT_EQ(all_sessions(Settings::from_environment(), "claude_code").size(), 1u);
    EXPECT_EQ(all_sessions(Settings::from_environment(), "cursor").size(), 2u);
    // An unknown host name gives no rows.
    EXPECT_TRUE(all_sessions(Settings::from_environment(), "vscode").empty());
}

TEST_F(ListingTest, MissingRootsAndStoreGiveWhatIsThere) {
    // These nested guards override the fixture's for this test only and are undone first, in
    // reverse order.
    EnvGuard no_claude("QUARN_CLAUDE_PROJECTS", t / "nope");
    EnvGuard broken_store("QUARN_CURSOR_STATE_DB", t / "work");  // a folder, not a store
    // With a folder in place of the store, both Cursor rows are still listed; only their titles
    // are empty.
    std::vector<SessionRow> rows = cursor_rows(Settings::from_environment(), cursor_state_db(Settings::from_environment()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "");
    EXPECT_TRUE(claude_code_rows(Settings::from_environment()).empty());
    // Without the Copilot folder, the listing gives an empty result rather than an error.
    std::filesystem::remove_all(t / ".copilot");
    EXPECT_TRUE(copilot_rows(Settings::from_environment()).empty());
}

}  // namespace
