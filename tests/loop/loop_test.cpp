// The loop's operations as every front end calls them: disposal recorded with its window,
// reflections accepted or refused, and several processes folding into one catalogue at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "capture/capture.hpp"
#include "loop/capture.hpp"
#include "loop/record.hpp"
#include "loop/reflections.hpp"
#include "realize/catalog.hpp"
#include "store/lock.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

using quarn::testing::example_file;

// The bundled session under another id, in a project folder of its own (so that no two copies are
// one conversation, and no rules file is written).
Session tally(const std::string& id) {
    Session s = read_session(example_file("tally-session.jsonl"));
    s.session_id = id;
    s.workspace = "/nonexistent/" + id;
    return s;
}

// The bundled reflection, written about the session under that id.
std::string tally_reflection_text(const std::string& id) {
    std::string text = read_text(example_file("tally-reflection.json"));
    // The session id the bundled reflection text is written about. Replacing it ties the
    // reflection to the renamed copy that tally returns.
    const std::string original = "6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84";
    text.replace(text.find(original), original.size(), id);
    return text;
}

Reflection tally_reflection(const std::string& id) {
    // The author and authored time are fixed, so the parsed reflection does not depend on the
    // clock.
    return parse_reflection(tally_reflection_text(id), id, "test", "2025-01-31T09:05:00+00:00");
}

// Event names in stored order, so back() is the latest event.
std::vector<std::string> event_kinds(const Store& store) {
    std::vector<std::string> kinds;
    for (const Json& e : store.events()) kinds.push_back(e["event"].get<std::string>());
    return kinds;
}

}  // namespace

TEST(DisposeAndRecord, WindowOfTheRows) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> answered_size;  // the window the reflection was elicited for
        bool citations_decide;
        std::optional<std::int64_t> last_exchange;  // of the rows' window; nothing: no window
    };
    // The example has two exchanges (turns 0-1 and 2-3) and cites turns up to 3.
    const Case cases[] = {
        {"next window, remainder included", std::nullopt, false, 2},
        {"the answered window", 1, false, 1},
        {"whole-session reflection covering the next window", std::nullopt, true, 2},
        {"whole-session reflection citing past the window", 1, true, std::nullopt},
    };
    // With nothing answered, the rows take the next window with the remainder included, which ends
    // at exchange 2. An answered window of size 1 ends at exchange 1. When citations decide and
    // the answered size-1 window ends before cited turn 3, no window is recorded at all.
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp.path());
        const Session s = tally("s-1");
        store.save_session(s);
        loop::Covered covered;
        // covered.answered is set only for cases that give a size. It is built by next_window over
        // the same session.
        if (c.answered_size) covered.answered = next_window(s, 0, *c.answered_size, false);
        covered.citations_decide = c.citations_decide;
        const loop::LoopOutcome o = loop::dispose_and_record(store, s, tally_reflection("s-1"), covered);

        const Progress progress = load_progress(store, "s-1");
        const std::vector<Json> rows = store.load_findings("s-1");
        ASSERT_FALSE(rows.empty()) << c.name;
        // A window is recorded in three places that must agree: the outcome,
        // progress.reflected_through, and the second element of the first row's window.
        if (c.last_exchange) {
            ASSERT_TRUE(o.window) << c.name;
            EXPECT_EQ(o.window->last_exchange, *c.last_exchange) << c.name;
            EXPECT_EQ(progress.reflected_through, *c.last_exchange) << c.name;
            EXPECT_EQ(rows.front()["window"][1], *c.last_exchange) << c.name;
        } else {
            EXPECT_FALSE(o.window) << c.name;
            EXPECT_EQ(progress.reflected_through, 0) << c.name;
            EXPECT_TRUE(rows.front()["window"].is_null()) << c.name;
        }
        // Each disposal, with or without a window, ends with a "realized" event as the latest one.
        EXPECT_EQ(event_kinds(store).back(), "realized") << c.name;
    }
}

// Both JSON that does not parse and a schema_version of "99" must throw QuarnError before anything
// is written. That means no findings file, no progress, no new event, and an unchanged catalogue
// file.
TEST(DisposeAndRecord, AnUnusableCatalogueWritesNothing) {
    for (const char* catalogue : {"{ not json", R"({"schema_version": "99", "patterns": []})"}) {
        TempDir tmp;
        Store store(tmp.path());
        const Session s = tally("s-1");
        store.save_session(s);
        write_text(store.catalog_path(), catalogue);
        // Counted after setup, so only events added by the failing call would change the count.
        const std::size_t events_before = store.events().size();
        EXPECT_THROW(loop::dispose_and_record(store, s, tally_reflection("s-1")), QuarnError) << catalogue;
        EXPECT_FALSE(file_exists(path_join(store.findings(), "s-1.jsonl"))) << catalogue;
        EXPECT_TRUE(store.load_progress("s-1").empty()) << catalogue;
        EXPECT_EQ(store.events().size(), events_before) << catalogue;
        EXPECT_EQ(read_text(store.catalog_path()), catalogue);
    }
}

TEST(AcceptReflection, RefusedReflectionIsKeptRawAndLoggedByItsRoad) {
    struct Case {
        loop::ReflectionRoad road;
        bool logged;
        const char* via;  // "elicited_via" of the event, when any
    };
    const Case cases[] = {
        {loop::ReflectionRoad::imported, false, nullptr},
        {loop::ReflectionRoad::assistant, true, nullptr},
        {loop::ReflectionRoad::mcp, true, "mcp"},
    };
    // The imported road stores the refused text but logs no event. The assistant and mcp roads
    // each log one event, and only mcp adds elicited_via to it.
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp.path());
        loop::ReflectionInput in;
        // Plain prose rather than a reflection document, so parsing must refuse it.
        in.text = "I think it went fine.";
        in.author = "model-x";
        in.authored_at = "2025-01-31T09:05:00+00:00";
        in.road = c.road;
        const loop::Acceptance a = loop::accept_reflection(store, "s-1", in);
        EXPECT_FALSE(a.accepted());
        EXPECT_FALSE(a.problems.empty());
        // Even when refused, the reflection is stored with its raw text and the same problems
        // list, and it loads back in state "malformed".
        const Json stored = *store.load_reflection("s-1");
        EXPECT_EQ(stored["raw_text"], in.text);
        EXPECT_EQ(stored["malformed"], a.problems);
        EXPECT_EQ(loop::load_stored_reflection(store, "s-1").state, "malformed");
        const std::vector<Json> events = store.events();
        ASSERT_EQ(events.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(events[0]["malformed"], a.problems);
            EXPECT_EQ(events[0].contains("elicited_via"), c.via != nullptr);
        }
    }
}

TEST(AcceptReflection, AcceptedMcpReflectionCarriesItsRoad) {
    TempDir tmp;
    Store store(tmp.path());
    loop::ReflectionInput in;
    in.text = tally_reflection_text("s-1");
    in.author = "model-x";
    in.authored_at = "2025-01-31T09:05:00+00:00";
    in.road = loop::ReflectionRoad::mcp;
    ASSERT_TRUE(loop::accept_reflection(store, "s-1", in).accepted());
    const Json stored = *store.load_reflection("s-1");
    EXPECT_EQ(stored["elicited_via"], "mcp");
    const Json e = store.events().at(0);
    // Keys are collected in iteration order, so the comparison checks both which fields the event
    // has and their order, with elicited_via last.
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "event", "build", "session_id", "authored_by", "findings", "kept",
                                              "taught", "elicited_via"}));
}

// Six forked processes each dispose a different session against one store at the same time. The
// store lock must serialise them so that no catalogue fold is lost.
TEST(StoreLock, ConcurrentDisposalsKeepEveryFold) {
    constexpr int WRITERS = 6;
    TempDir tmp;
    const std::string root = tmp / "store";
    std::int64_t initial = 0;
    {
        Store store(root);
        Catalog seeded = load_catalog(store);
        initial = seeded.revision;
        // All sessions are saved before forking, so each child only loads its own record.
        for (int k = 0; k < WRITERS; ++k) store.save_session(tally("s-" + std::to_string(k)));
    }
    std::vector<pid_t> children;
    for (int k = 0; k < WRITERS; ++k) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, any exception becomes status 1, and _exit leaves without running the test
        // framework's teardown.
        if (pid == 0) {
            int status = 0;
            try {
                Store store(root);
                const std::string id = "s-" + std::to_string(k);
                const Session s = *store.load_session_record(id);
                loop::dispose_and_record(store, s, tally_reflection(id));
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Store store(root);
    const Catalog catalog = load_catalog(store);
    // Each disposal advances the revision once; from a seeded revision of 0 the result must be 6.
    // A lost update would leave it lower.
    EXPECT_EQ(catalog.revision, initial + WRITERS);
    // Every disposal's bound miss of the test report folded into the seeded pattern it maps to.
    const Pattern* reported = nullptr;
    for (const Pattern& p : catalog.patterns) {
        // S-09 is the seeded pattern the test-report miss folds into. Every child's session id
        // must appear in its seen_in.
        if (p.id == "S-09") reported = &p;
    }
    ASSERT_NE(reported, nullptr);
    const std::set<std::string> seen(reported->seen_in.begin(), reported->seen_in.end());
    for (int k = 0; k < WRITERS; ++k) EXPECT_TRUE(seen.count("s-" + std::to_string(k))) << k;
}

TEST(StoreLock, NestsInOneThreadAndWaitsBoundedAcrossProcesses) {
    TempDir tmp;
    Store store(tmp.path());
    {
        StoreLock outer(store);
        StoreLock inner(store);  // the same thread takes it again without waiting
    }
    // The child writes a byte once it holds the lock. Reading that byte ensures the timed attempt
    // below starts only while the lock is held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        StoreLock held(store);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        ::sleep(3);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The child holds the lock for 3 seconds, so a 0.2-second wait must give up with StoreBusy
    // rather than block.
    EXPECT_THROW(StoreLock(store, 0.2), StoreBusy);
    int st = 0;
    ::waitpid(pid, &st, 0);
    StoreLock after(store, 1.0);  // free again once the holder is gone
    ::close(ready[0]);
    ::close(ready[1]);
}

// A capture that goes on from where the previous one stopped reads only what the file gained,
// writes nothing when it gained nothing, and stores what a whole read stores.
TEST(CaptureAndStore, AResumedReadGoesOnFromTheLastWholeLine) {
    TempDir dir;
    Store store(dir / "store");
    const std::string all =
        read_text(quarn::testing::real_fixture("claude_code/-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl"));
    // The cut falls just after the first newline past the middle, so the first write ends on a
    // whole line.
    const std::size_t half = all.find('\n', all.size() / 2) + 1;
    const std::string transcript = dir / "t.jsonl";
    loop::CaptureOptions resume;
    // With log_event off, these captures add no events. resume asks each capture to go on from the
    // previous read.
    resume.log_event = false;
    resume.resume = true;

    write_text(transcript, all.substr(0, half));
    loop::Captured first = loop::capture_and_store(store, transcript, resume);
    EXPECT_FALSE(first.resumed);  // no earlier read

    // Reading the unchanged file again resumes, but writes an empty document and keeps the first
    // capture's captured_at.
    loop::Captured again = loop::capture_and_store(store, transcript, resume);
    EXPECT_TRUE(again.resumed);
    EXPECT_TRUE(again.document.empty());  // nothing gained, nothing written
    EXPECT_EQ(again.session.captured_at, first.session.captured_at);
    EXPECT_EQ(session_document(again.session), session_document(first.session));

    write_text(transcript, all);
    // After the file grows to the whole transcript, the resumed capture must store what
    // read_session of the full file gives, once captured_at is aligned.
    loop::Captured grown = loop::capture_and_store(store, transcript, resume);
    EXPECT_TRUE(grown.resumed);
    Session whole = read_session(transcript);
    whole.captured_at = grown.session.captured_at;
    EXPECT_EQ(read_text(grown.stored), session_document(whole));

    // A plain capture in between (the command line) leaves a document the bookmark does not fit.
    loop::capture_and_store(store, transcript, loop::CaptureOptions{});
    EXPECT_FALSE(loop::capture_and_store(store, transcript, resume).resumed);
}
