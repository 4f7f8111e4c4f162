// Whatever the prompt path does to be quick, the session it stores is the one a full capture of
// the same bytes gives: every real transcript is cut at many line boundaries and grown a piece at
// a time through the hook, and each stored document is compared with a fresh capture.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/capture.hpp"
#include "elicit/windows.hpp"
#include "loop/capture.hpp"
#include "hosts/hook.hpp"
#include "model/session.hpp"
#include "store/conversation.hpp"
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
    static constexpr std::string_view key = "\"captured_at\": \"";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = document.find(key); at != std::string::npos; at = document.find(key, from)) {
        const std::size_t value = at + key.size();
        const std::size_t close = document.find('"', value);
        if (close == std::string::npos) break;
        out.append(document, from, value - from);
        from = close;
    }
    out.append(document, from, std::string::npos);
    return out;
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
        {"claude_code/-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl", "claude_code"},
        {"claude_code/-Users-tensortemplar-code-slopometry/0f112eb4-a676-476d-8986-d6c78693cd5b.jsonl", "claude_code"},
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
        // Claude Code transcripts are read on from where the previous prompt stopped: they are
        // grown a line at a time. The others: about a dozen cuts, and the whole file last.
        const bool every_line = std::string(f.host) == "claude_code";
        const std::size_t step = every_line ? 1 : std::max<std::size_t>(1, lines.size() / 12);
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
            // Every other Claude Code prefix is read the way the prompt hook reads it, straight
            // through the loop, so that what the read says of the session can be compared too.
            std::optional<loop::Captured> grown;
            if (every_line && cut % 2 == 1) {
                loop::CaptureOptions o;
                o.resume = true;
                o.summary = true;
                o.log_event = false;
                try {
                    grown = loop::capture_and_store(store, transcript, o);
                } catch (const UnsupportedSessionFile&) {
                }
            } else {
                run_stdin(context, json_compact_line(payload), hint);
            }
            Session fresh;
            try {
                // The hook reads as a capture does: by sniffing, except Copilot's, named by its event.
                fresh = read_session(transcript, std::string(f.host) == "copilot" ? "copilot" : "auto");
            } catch (const UnsupportedSessionFile&) {
                continue;  // a prefix no reader takes yet; the hook stored nothing new either
            }
            const std::optional<std::string> stored =
                read_file(path_join(store.sessions(), id_stem(fresh.session_id) + ".json"));
            ASSERT_TRUE(stored) << f.path << " cut at line " << cut;
            EXPECT_EQ(without_capture_time(*stored), without_capture_time(session_document(fresh)))
                << f.path << " cut at line " << cut;
            if (grown) {
                EXPECT_EQ(grown->exchanges, exchange_count(fresh)) << f.path << " cut at line " << cut;
                EXPECT_EQ(grown->reply, last_reply_text(fresh)) << f.path << " cut at line " << cut;
            }
            // The conversation the save linked the session to is the full capture's.
            EXPECT_EQ(store.load_conversation_keys()[fresh.session_id], conversation_key(fresh))
                << f.path << " cut at line " << cut;
            if (every_line) {
                // The next prompt finds nothing new and answers from what this one kept, without
                // loading the stored session: the same exchange count and reply as the full read.
                loop::CaptureOptions o;
                o.resume = true;
                o.summary = true;
                o.log_event = false;
                const loop::Captured again = loop::capture_and_store(store, transcript, o);
                EXPECT_TRUE(again.turns_left_out) << f.path << " cut at line " << cut;
                EXPECT_EQ(again.session.session_id, fresh.session_id) << f.path << " cut at line " << cut;
                EXPECT_EQ(again.exchanges, exchange_count(fresh)) << f.path << " cut at line " << cut;
                EXPECT_EQ(again.reply, last_reply_text(fresh)) << f.path << " cut at line " << cut;
            }
            if (cut == lines.size()) break;
        }
    }
}

// The ways a transcript changes between two prompts besides growing by whole lines: a line still
// being written, a file rewritten in place or replaced by another, a prompt with nothing new.
TEST(HookDifferential, TornRewrittenAndReplacedFilesAreStoredAsAFullCaptureStoresThem) {
    const std::vector<std::string> lines =
        lines_of(read_text(real_fixture("claude_code/-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl")));
    ASSERT_GT(lines.size(), 40u);
    TempDir dir;
    const std::string transcript = dir / "t.jsonl";
    Store store(dir / "store");
    Settings settings;
    settings.home = dir / "home";
    const HookContext context{store, settings, "/usr/bin/quarn", dir.path()};
    auto prompt_and_compare = [&](const std::string& what) {
        const Json payload = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"}, {"transcript_path", transcript}};
        run_stdin(context, json_compact_line(payload), "");
        const Session fresh = read_session(transcript, "auto");
        const std::optional<std::string> stored = read_file(path_join(store.sessions(), id_stem(fresh.session_id) + ".json"));
        ASSERT_TRUE(stored) << what;
        EXPECT_EQ(without_capture_time(*stored), without_capture_time(session_document(fresh))) << what;
    };
    auto first = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += lines[i];
        return text;
    };

    write_text(transcript, first(20));
    prompt_and_compare("20 lines");
    prompt_and_compare("nothing new");
    // Half of the next line, then the rest of it.
    const std::string next = lines[20];
    write_text(transcript, first(20) + next.substr(0, next.size() / 2));
    prompt_and_compare("a torn line");
    write_text(transcript, first(21));
    prompt_and_compare("the torn line completed");
    // Other bytes before the point (one line spoilt, the file grown): a rewritten file is read whole.
    std::string rewritten = first(21);
    rewritten.replace(rewritten.rfind("\"sessionId\""), 1, " ");
    write_text(transcript, rewritten + lines[21]);
    prompt_and_compare("rewritten in place");
    // Another file put in its place (a new inode), shorter than the point.
    std::filesystem::remove(transcript);
    write_text(transcript, first(10));
    prompt_and_compare("replaced by a shorter file");
    write_text(transcript, first(lines.size()));
    prompt_and_compare("grown to the whole file");
    // A stored session saved by someone else meanwhile (a capture from the command line): the
    // bookmark no longer fits it, and the next prompt reads the file whole.
    write_text(path_join(store.sessions(), id_stem(read_session(transcript, "auto").session_id) + ".json"), "{}");
    prompt_and_compare("a stored document changed by another writer");
}

TEST(HookDifferential, TheEventCountOfTheHooksEqualsAFreshCountAfterEveryChange) {
    TempDir dir;
    Store store(dir.path());
    store.append_event("first");
    EXPECT_EQ(count_events_cached(store).events, 1);
    for (int k = 0; k < 5; ++k) {
        store.append_event(k % 2 ? "compiled" : "captured", Json{{"k", k}});
        const EventCount cached = count_events_cached(store);
        std::filesystem::remove(dir / "hooks/events.summary.json");
        const EventCount fresh = count_events_cached(store);
        EXPECT_EQ(cached.events, fresh.events) << k;
        EXPECT_EQ(cached.last_compile, fresh.last_compile) << k;
    }
    EXPECT_EQ(count_events_cached(store).events, 6);
    EXPECT_EQ(count_events_cached(store).last_compile, 4);
    // A log replaced by another (a merge, a person's edit) is counted afresh, not from the cache.
    count_events_cached(store);
    write_text(store.memory_path(), "{\"at\": \"x\", \"event\": \"compiled\"}\n\n");
    EXPECT_EQ(count_events_cached(store).events, 1);
    EXPECT_EQ(count_events_cached(store).last_compile, 0);
}
