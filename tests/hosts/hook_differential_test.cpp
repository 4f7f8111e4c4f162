// Whatever the prompt path does to be quick, the session it stores is the one a full capture of
// the same bytes gives: every real transcript is cut at many line boundaries and grown a piece at
// a time through the hook, and each stored document is compared with a fresh capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "capture/capture.hpp"
#include "hosts/hook.hpp"
#include "model/session.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::real_fixture;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size() - 1;
        out.push_back(text.substr(pos, nl - pos + 1));
        pos = nl + 1;
    }
    return out;
}

// The document without the moment of its capture.
std::string without_capture_time(const std::string& document) {
    static const std::regex at("\"captured_at\": \"[^\"]*\"");
    return std::regex_replace(document, at, "\"captured_at\": \"\"");
}

struct Fixture {
    const char* path;
    const char* host;
};

}  // namespace

TEST(HookDifferential, EveryGrowingPrefixIsStoredAsAFullCaptureStoresIt) {
    const Fixture fixtures[] = {
        {"claude_code/-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl", "claude_code"},
        {"claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl",
         "claude_code"},
        {"claude_code/-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl", "claude_code"},
        {"cursor/entireio-cli/real_session_tool_use.jsonl", "cursor"},
        {"copilot/session-state/030f200c-c26f-4ef0-9099-6d1156c83631/events.jsonl", "copilot"},
    };
    for (const Fixture& f : fixtures) {
        TempDir dir;
        const std::vector<std::string> lines = lines_of(read_text(real_fixture(f.path)));
        ASSERT_GT(lines.size(), 3u) << f.path;
        const std::string transcript = dir / (std::string(f.host) == "copilot" ? "events.jsonl" : "t.jsonl");
        Store store(dir / "store");
        Settings settings;
        settings.home = dir / "home";
        const HookContext context{store, settings, "/usr/bin/quarn", dir.path()};
        // About a dozen cuts, the first lines among them, and the whole file last.
        const std::size_t step = std::max<std::size_t>(1, lines.size() / 12);
        std::string prefix;
        std::size_t taken = 0;
        for (std::size_t cut = 1; taken < lines.size(); cut = std::min(lines.size(), cut + step)) {
            while (taken < cut) prefix += lines[taken++];
            write_text(transcript, prefix);
            Json payload;
            std::string hint;
            if (std::string(f.host) == "claude_code") {
                payload = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"}, {"transcript_path", transcript}};
            } else if (std::string(f.host) == "cursor") {
                payload = {{"hook_event_name", "beforeSubmitPrompt"}, {"conversation_id", "c"},
                           {"transcript_path", transcript}};
            } else {
                payload = {{"sessionId", "p"}, {"transcriptPath", transcript}};
                hint = "userPromptSubmitted";
            }
            run_stdin(context, json_compact_line(payload), hint);
            Session fresh;
            try {
                // The hook reads as a capture does: by sniffing, except Copilot's, named by its event.
                fresh = read_session(transcript, std::string(f.host) == "copilot" ? "copilot" : "auto");
            } catch (const UnsupportedSessionFile&) {
                continue;  // a prefix no reader takes yet; the hook stored nothing new either
            }
            const std::optional<std::string> stored =
                read_file(path_join(store.sessions(), safe_id(fresh.session_id) + ".json"));
            ASSERT_TRUE(stored) << f.path << " cut at line " << cut;
            EXPECT_EQ(without_capture_time(*stored), without_capture_time(session_document(fresh)))
                << f.path << " cut at line " << cut;
            if (cut == lines.size()) break;
        }
    }
}

TEST(HookDifferential, TheEventCountOfTheHooksEqualsAFreshCountAfterEveryChange) {
    TempDir dir;
    Store store(dir.path());
    store.append_event("first");
    EXPECT_EQ(summarize_events(store).events, 1);
    for (int k = 0; k < 5; ++k) {
        store.append_event(k % 2 ? "compiled" : "captured", Json{{"k", k}});
        const EventLogSummary cached = summarize_events(store);
        std::filesystem::remove(dir / "hooks/events.summary.json");
        const EventLogSummary fresh = summarize_events(store);
        EXPECT_EQ(cached.events, fresh.events) << k;
        EXPECT_EQ(cached.last_compile, fresh.last_compile) << k;
    }
    EXPECT_EQ(summarize_events(store).events, 6);
    EXPECT_EQ(summarize_events(store).last_compile, 4);
    // A log replaced by another (a merge, a person's edit) is counted afresh, not from the cache.
    summarize_events(store);
    write_text(store.memory_path(), "{\"at\": \"x\", \"event\": \"compiled\"}\n\n");
    EXPECT_EQ(summarize_events(store).events, 1);
    EXPECT_EQ(summarize_events(store).last_compile, 0);
}
