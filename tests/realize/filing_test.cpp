/*
 * Checks how rules are filed in a store. file_class keeps a map from a key to a rule id in a JSON
 * file under the store root, load reads that file back and tolerates bad content, and magnitudes
 * folds a catalog's candidates into counts for each rule. The first test covers refused ids, a
 * later filing replacing an earlier one, the exact text written to disk, and a repeat filing that
 * leaves the file untouched. The second test covers malformed files and save dropping entries that
 * are not rule ids. The third traces misses, keeps, sessions, sites and the standing line through
 * a canonical id map.
 */
#include <gtest/gtest.h>

#include "realize/filing.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Fills only the fields magnitudes reads. classes defaults to empty so a case can show the
// fallback to the key.
Candidate candidate(const std::string& key, const std::string& sign, std::vector<std::string> seen_in,
                    std::vector<std::string> sites, std::vector<std::string> classes = {}) {
    Candidate c;
    c.key = key;
    c.sign = sign;
    c.seen_in = std::move(seen_in);
    c.sites = std::move(sites);
    c.classes = std::move(classes);
    return c;
}

}  // namespace

TEST(Filing, FileClassRefusesWhatIsNoRuleAndTheLatestFilingWins) {
    TempDir tmp;
    Store store(tmp / "store");
    EXPECT_EQ(filing::path(store), store.root() + "/filing.json");
    // These are refused by exact match: the wrong prefix, lower case, a leading blank, the empty
    // string, and an unknown R- id.
    for (const char* bad : {"F-LOOK", "r-open", " R-OPEN", "", "R-NOPE"}) {
        EXPECT_FALSE(filing::file_class(store, "edit file read", bad)) << bad;
    }
    // A refused filing must create no file, and load of a missing file gives an empty map.
    EXPECT_FALSE(file_exists(filing::path(store)));
    EXPECT_TRUE(filing::load(store).empty());

    EXPECT_TRUE(filing::file_class(store, "claim verifi", "R-SCOPE"));
    // Filing the same key again replaces R-SCOPE with R-OWN, as the map checked below shows.
    EXPECT_TRUE(filing::file_class(store, "claim verifi", "R-OWN"));
    EXPECT_TRUE(filing::file_class(store, "\u00e9dit caf\u00e9", "R-OPEN"));
    EXPECT_TRUE(filing::file_class(store, "a first", "R-OPEN"));
    // The map compares in key order, so the accented key sorts last because its first byte is a
    // multi-byte UTF-8 lead above ASCII.
    EXPECT_EQ(filing::load(store), (FilingMap{{"a first", "R-OPEN"}, {"claim verifi", "R-OWN"}, {"\u00e9dit caf\u00e9", "R-OPEN"}}));
    // Sorted keys at every level, ASCII escapes, one blank per level, no newline at the end.
    EXPECT_EQ(read_text(filing::path(store)),
              "{\n \"rules\": {\n  \"a first\": \"R-OPEN\",\n  \"claim verifi\": \"R-OWN\",\n"
              "  \"\\u00e9dit caf\\u00e9\": \"R-OPEN\"\n },\n \"schema\": 1\n}");
    // Filing a key under the rule it already has writes nothing.
    std::string before = read_text(filing::path(store));
    ::unlink(filing::path(store).c_str());
    // The file is recreated with the same text so the mtime taken next comes from a write made by
    // the test itself.
    write_text(filing::path(store), before);
    auto mtime = mtime_of(filing::path(store));
    EXPECT_TRUE(filing::file_class(store, "a first", "R-OPEN"));
    // The mtime is unchanged, so file_class saw the stored rule was already R-OPEN and skipped the
    // write, yet it still reports success.
    EXPECT_EQ(mtime_of(filing::path(store)), mtime);
}

// None of these is an object holding an object "rules", and load must return empty instead of
// failing.
TEST(Filing, LoadNeverFails) {
    const char* cases[] = {
        "not json at all",
        "[1, 2]",
        R"({"rules": ["R-OPEN"]})",
        R"({"rules": "R-OPEN"})",
        "",
    };
    for (const char* text : cases) {
        TempDir tmp;
        Store store(tmp / "store");
        write_text(filing::path(store), text);
        EXPECT_TRUE(filing::load(store).empty()) << text;
    }
    TempDir tmp;
    Store store(tmp / "store");
    // An unknown schema number is still read. Only "b" survives: "F-LOOK" and "r-own" are not rule
    // ids, and 3 is not a string.
    write_text(filing::path(store), R"({"schema": 9, "rules": {"a": "F-LOOK", "b": "R-OWN", "c": 3, "d": "r-own"}})");
    EXPECT_EQ(filing::load(store), (FilingMap{{"b", "R-OWN"}}));
    // An entry that is no rule id is dropped on save as well.
    filing::save(store, FilingMap{{"x", "nothing"}, {"y", "R-ASKED"}});
    EXPECT_EQ(filing::load(store), (FilingMap{{"y", "R-ASKED"}}));
}

TEST(Magnitudes, FoldPerRuleWithConversationsAndBothSigns) {
    Catalog cat;
    cat.candidates = {
        candidate("open log", "negative", {"A", "B"}, {"A#3", "B#8"}, {"did not open the log"}),
        candidate("open log", "positive", {"C"}, {"C#1"}, {"opened the log first"}),
        candidate("scope claim", "negative", {"A"}, {"A#3", "A#8"}),
        candidate("unfiled", "negative", {"A", "C"}, {"A#1"}),
        candidate("filed elsewhere", "negative", {"", "D"}, {"D#2"}, {"first", "second"}),
    };
    FilingMap rules{{"open log", "R-OPEN"}, {"scope claim", "R-SCOPE"}, {"filed elsewhere", "R-OPEN"},
                    {"no candidate", "R-OWN"}, {"bad", "F-LOOK"}};
    // B is a re-keyed file of conversation A.
    auto canonical = [](const std::string& id) { return id == "B" ? std::string("A") : id; };
    // Only two rules get an entry. R-OWN is filed only for a key with no candidate, "F-LOOK" is no
    // rule, and "unfiled" has no filing.
    auto m = filing::magnitudes(cat, rules, canonical);
    ASSERT_EQ(m.size(), 2u);

    const Magnitude& open = m.at("R-OPEN");
    EXPECT_EQ(open.rule, "R-OPEN");
    // Three candidates fall under R-OPEN: the two negatives count as misses and the positive one
    // as a keep.
    EXPECT_EQ(open.classes, 3);
    EXPECT_EQ(open.miss, 2);
    EXPECT_EQ(open.keep, 1);
    // B folds into A through canonical, and the empty session id of "filed elsewhere" is dropped,
    // leaving A, C and D.
    EXPECT_EQ(open.sessions, (std::set<std::string>{"A", "C", "D"}));
    EXPECT_EQ(open.miss_sessions, (std::set<std::string>{"A", "D"}));
    EXPECT_EQ(open.keep_sessions, (std::set<std::string>{"C"}));
    // Sites are kept as written, so B#8 is not rewritten to A.
    EXPECT_EQ(open.sites, (std::set<std::string>{"A#3", "B#8", "C#1", "D#2"}));
    // Only the first class of each candidate is listed, which is why "second" is absent.
    EXPECT_EQ(open.miss_classes, (std::vector<std::string>{"did not open the log", "first"}));
    EXPECT_EQ(open.keep_classes, (std::vector<std::string>{"opened the log first"}));
    EXPECT_EQ(open.standing(), "standing \u00b7 seen in 3 conversations");

    const Magnitude& scope = m.at("R-SCOPE");
    EXPECT_EQ(scope.miss_classes, (std::vector<std::string>{"scope claim"}));  // no classes: the key
    // One conversation with two sites (A#3 and A#8) gives the "repeated" wording.
    EXPECT_EQ(scope.standing(), "repeated 2 times in one conversation");

    // Without the canonical map every session id stands for itself.
    EXPECT_EQ(filing::magnitudes(cat, rules).at("R-OPEN").miss_sessions, (std::set<std::string>{"A", "B", "D"}));
    Catalog one;
    one.candidates = {candidate("scope claim", "negative", {"A"}, {"A#3"})};
    // One conversation with a single site gives "observed once".
    EXPECT_EQ(filing::magnitudes(one, rules).at("R-SCOPE").standing(), "observed once");
    EXPECT_TRUE(filing::magnitudes(Catalog{}, rules).empty());
}
