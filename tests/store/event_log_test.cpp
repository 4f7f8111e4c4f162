// The event log read by its one rule: every reader (the whole log, the count, the cached count)
// agrees on which lines are events, where the newest compile stands and when the last event was.
#include <gtest/gtest.h>

#include "store/event_log.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"

using namespace quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

std::string event(const char* kind, const char* at) {
    return std::string("{\"at\": \"") + at + "\", \"event\": \"" + kind + "\", \"build\": \"b\"}\n";
}

}  // namespace

TEST(EventLog, EveryReaderCountsTheSameEvents) {
    struct Case {
        const char* name;
        std::string text;
        std::int64_t events;
        std::int64_t last_compile;
        const char* last_at;
    };
    const Case cases[] = {
        {"empty", "", 0, -1, ""},
        {"one", event("captured", "t1"), 1, -1, "t1"},
        {"blank and white lines are no events",
         event("captured", "t1") + "\n   \n\t\r\n" + event("compiled", "t2") + "\n" + event("disposed", "t3"), 3, 1, "t3"},
        {"a line that is not JSON is an event that reads as {}",
         event("compiled", "t1") + "not json\n" + event("applied", "t2"), 3, 0, "t2"},
        {"a torn last line counts and is passed over for the time",
         event("compiled", "t1") + event("captured", "t2") + "{\"at\": \"t3\", \"ev", 3, 0, "t2"},
        {"the compact form names a compile too", "{\"at\":\"t1\",\"event\":\"compiled\"}\n", 1, 0, "t1"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp / "s");
        store.ensure();
        write_text(store.layout().events_file(), c.text);
        const EventLog log = EventLog::read(store);
        const EventCount count = count_events(store);
        EXPECT_EQ(static_cast<std::int64_t>(log.size()), c.events) << c.name;
        EXPECT_EQ(count.events, c.events) << c.name;
        EXPECT_EQ(count.last_compile, c.last_compile) << c.name;
        EXPECT_EQ(count.last_at, c.last_at) << c.name;
        const std::optional<std::size_t> newest = log.newest(event_kind::compiled);
        EXPECT_EQ(newest ? static_cast<std::int64_t>(*newest) : -1, c.last_compile) << c.name;
        // Counted twice through the cache (the second from the cache), the same.
        for (int pass = 0; pass < 2; ++pass) {
            const EventCount cached = count_events_cached(store);
            EXPECT_EQ(cached.events, c.events) << c.name << " pass " << pass;
            EXPECT_EQ(cached.last_compile, c.last_compile) << c.name << " pass " << pass;
        }
    }
}

TEST(EventLog, CachedCountReadsOnlyWhatWasAppendedAndNoticesARewrite) {
    TempDir tmp;
    Store store(tmp / "s");
    store.append_event(event_kind::captured);
    EXPECT_EQ(count_events_cached(store).events, 1);
    store.append_event(event_kind::compiled);
    store.append_event(event_kind::disposed);
    EventCount c = count_events_cached(store);
    EXPECT_EQ(c.events, 3);
    EXPECT_EQ(c.last_compile, 1);
    // A log replaced whole (a merge) with other bytes is counted afresh.
    write_text(store.layout().events_file(), event("compiled", "t9"));
    c = count_events_cached(store);
    EXPECT_EQ(c.events, 1);
    EXPECT_EQ(c.last_compile, 0);
    // The store's own list of events holds the same events.
    EXPECT_EQ(store.events().size(), 1u);
}
