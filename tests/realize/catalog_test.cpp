/*
 * Tests the behaviour catalogue end to end: the shipped seed, the bookkeeping each pattern,
 * preserve, candidate and lesson does as sessions are recorded, the catalogue's lookups, id
 * numbering and orderings, its JSON document form, and loading and saving through a Store. Small
 * helpers build patterns with synthetic sessions and pull ids or object keys out in order.
 * Document tests pin the key order to_dict writes, and show that reading fills in missing optional
 * fields but refuses the whole document when one required field is missing. Load tests each use a
 * fresh TempDir store and check both the catalogue file and the store's event log.
 */
#include <gtest/gtest.h>

#include <set>

#include "dispose/families.hpp"
#include "realize/catalog.hpp"
#include "realize/embedded.hpp"
#include "store/build_stamp.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Builds a pattern observed in n synthetic sessions s0 to s(n-1), so n_sessions and seen_in agree;
// with the default n of 0 it counts as unobserved.
Pattern pattern(const std::string& id, std::int64_t n = 0, const std::string& category = "") {
    Pattern p;
    p.id = id;
    p.name = "name of " + id;
    p.category = category;
    p.n_sessions = n;
    for (std::int64_t i = 0; i < n; ++i) p.seen_in.push_back("s" + std::to_string(i));
    return p;
}

// Keeps the list's order, so comparing its result pins the order the catalogue returned.
std::vector<std::string> ids_of(const std::vector<const Pattern*>& list) {
    std::vector<std::string> out;
    for (const Pattern* p : list) out.push_back(p->id);
    return out;
}

// Collects keys in the object's iteration order; the document tests rely on that being the order
// in which to_dict inserted them.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The seed

TEST(Seed, FourteenPatternsReadyForMappingAndTheConflictCheck) {
    Catalog seed = seed_catalog();
    EXPECT_FALSE(seed.catalog_version.empty());
    EXPECT_NE(seed.catalog_version, "unknown");
    EXPECT_EQ(seed.schema_version, "3");
    // Every seed entry below must have a unique id and name, text in every field, a declared
    // category and no recorded sessions.
    ASSERT_EQ(seed.patterns.size(), 14u);
    std::set<std::string> ids, names, aliases;
    for (const Pattern& p : seed.patterns) {
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(ids.insert(p.id).second);
        EXPECT_TRUE(names.insert(p.name).second);
        // Seed ids avoid U-, W- and L-, which next_user_id, next_preserve_id and next_lesson_id
        // hand out, and R- and F-, used for rule patterns and family categories, so a seed id
        // never collides with them.
        for (const char* prefix : {"U-", "W-", "R-", "F-", "L-"}) EXPECT_FALSE(starts_with(p.id, prefix));
        for (const std::string* text : {&p.name, &p.trigger, &p.behavior, &p.axiom, &p.conflict, &p.category}) {
            EXPECT_FALSE(trim(*text).empty());
        }
        EXPECT_EQ(p.origin, "seed");
        EXPECT_EQ(p.n_sessions, 0);
        EXPECT_TRUE(p.seen_in.empty());
        EXPECT_TRUE(p.sites.empty());
        EXPECT_NE(seed.category(p.category), nullptr);
        ASSERT_GE(p.aliases.size(), 5u);
        for (const std::string& a : p.aliases) {
            // Aliases are matched lower-cased by containment: each must be specific (two words or
            // one long word) and belong to one pattern only.
            EXPECT_EQ(a, lower(trim(a)));
            EXPECT_TRUE(a.find(' ') != std::string::npos || a.size() >= 9) << a;
            EXPECT_TRUE(aliases.insert(a).second) << "alias used twice: " << a;
        }
    }
    for (const Category& c : seed.categories) {
        EXPECT_FALSE(c.about.empty()) << c.id;
        EXPECT_FALSE(starts_with(c.id, "F-")) << c.id;
    }
    // Preserve aliases go into the same set as pattern aliases, so no alias may repeat across the
    // two kinds either.
    for (const Preserve& k : seed.preserve) {
        EXPECT_FALSE(starts_with(k.id, "W-"));
        EXPECT_FALSE(is_rule(k.id));
        EXPECT_NE(seed.category(k.category), nullptr) << k.id;
        EXPECT_EQ(k.n_sessions, 0);
        for (const std::string& a : k.aliases) EXPECT_TRUE(aliases.insert(a).second) << a;
    }
    EXPECT_TRUE(seed.candidates.empty());
    EXPECT_TRUE(seed.lessons.empty());
    // Nothing seeded counts as observed.
    EXPECT_TRUE(seed.observed_patterns().empty());
    // by_category is empty as well: the ByCategory test shows that a category gets a row only when
    // it holds observed entries.
    EXPECT_TRUE(seed.by_category().empty());
    // With no U- or W- ids present, numbering starts at 1.
    EXPECT_EQ(seed.next_user_id(), "U-1");
    EXPECT_EQ(seed.next_preserve_id(), "W-1");
}

TEST(Seed, RoundTripsThroughTheDocument) {
    Catalog seed = seed_catalog();
    // Running to_dict, then from_dict, then to_dict again must give the same Json, so reading
    // loses nothing the seed holds.
    Json doc = seed.to_dict();
    EXPECT_EQ(Catalog::from_dict(doc).to_dict(), doc);
    // The shipped file is already in the document's form.
    EXPECT_EQ(parse_json(data::catalog_seed()), doc);
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(Sites, TurnsAreReadAfterTheLastHash) {
    Pattern p = pattern("P");
    p.seen_in = {"a#b", "a"};
    // turns_in matches the text before the last '#' exactly, so "a#b#7" counts for session "a#b"
    // and not for "a"; "a#x", "a#", "a#-1" and "nohash" give no turn, and turns come back
    // ascending: {2, 7} for "a#b" and {1, 3} for "a".
    p.sites = {"a#b#7", "a#x", "a#3", "a#b#2", "a#", "a#-1", "nohash", "a#1"};
    EXPECT_EQ(p.turns_in("a#b"), (std::vector<std::int64_t>{2, 7}));
    EXPECT_EQ(p.turns_in("a"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(p.turns_in("b").empty());
    EXPECT_TRUE(p.repeats_within_a_session());
    EXPECT_EQ(make_site("x", 12), "x#12");
    // A turn beyond the int64 range does not parse.
    EXPECT_FALSE(parse_site("a#99999999999999999999999"));
}

TEST(Pattern, RecordSessionAppendsOnlyWhatIsNew) {
    Pattern p = pattern("P");
    // record_session reports whether anything was appended: the repeated call adds nothing, and
    // the third call adds only the site s1#9, because s1 is already recorded and an empty class is
    // skipped.
    EXPECT_TRUE(p.record_session("s1", "read first", 4));
    EXPECT_FALSE(p.record_session("s1", "read first", 4));
    EXPECT_TRUE(p.record_session("s1", "", 9));
    EXPECT_TRUE(p.record_session("", "", std::nullopt));  // an empty session id is added for a pattern
    EXPECT_EQ(p.seen_in, (std::vector<std::string>{"s1", ""}));
    EXPECT_EQ(p.n_sessions, 2);
    // An empty class or a missing turn adds no class or site, so classes keep one entry and sites
    // two; n_occurrences counts the sites.
    EXPECT_EQ(p.classes, (std::vector<std::string>{"read first"}));
    EXPECT_EQ(p.sites, (std::vector<std::string>{"s1#4", "s1#9"}));
    EXPECT_EQ(p.n_occurrences(), 2u);
    EXPECT_TRUE(p.repeats_within_a_session());

    Preserve k;
    k.id = "K";
    k.text = "t";
    // Unlike a pattern, a preserve refuses an empty session id and records nothing.
    EXPECT_FALSE(k.record_session("", "", std::nullopt));
    EXPECT_TRUE(k.seen_in.empty());
    EXPECT_TRUE(k.record_session("s2", "kept", 1));
    EXPECT_EQ(k.n_sessions, 1);
}

TEST(Candidate, OccurrencesAndStanding) {
    Candidate c;
    c.key = "k";
    c.quotes = {Json::object(), Json::object(), Json::object()};
    // With no sites, occurrences are counted from the quotes.
    EXPECT_EQ(c.n_occurrences(), 3u);
    c.seen_in = {"S"};
    EXPECT_EQ(c.standing(), "mentioned once");
    // Once sites exist they are counted instead, and standing lists their turns sorted: 4, 9.
    c.sites = {"S#9", "S#4"};
    EXPECT_EQ(c.n_occurrences(), 2u);
    EXPECT_EQ(c.standing(), "repeated 2 times in one session, turns 4, 9");
    c.seen_in.push_back("T");
    EXPECT_EQ(c.standing(), "recurred in 2 sessions");
    Candidate bare;
    bare.key = "only key";
    // With no classes, first_class falls back to the key.
    EXPECT_EQ(bare.first_class(), "only key");
}

TEST(Lesson, StandingAndTaughtBefore) {
    Lesson l;
    l.id = "L-1";
    l.text = "short";
    l.said = "said";
    EXPECT_FALSE(l.taught_before("S", 3));  // no sites: false everywhere
    EXPECT_TRUE(l.record("S", "short", 5));
    EXPECT_FALSE(l.record("", "", std::nullopt));
    // honour adds a site once per turn; the same turn again, or a missing turn, returns false.
    EXPECT_TRUE(l.honour("S", 7));
    EXPECT_FALSE(l.honour("S", 7));
    EXPECT_FALSE(l.honour("S", std::nullopt));
    EXPECT_EQ(l.standing(), "taught in 1 session(s), honoured 1\u00d7");
    // occasioned_by adds the miss count to standing; break_at counts across sessions, so breaks in
    // S and T give broken 2 times.
    EXPECT_TRUE(l.occasioned_by("S", 2));
    EXPECT_TRUE(l.break_at("S", 8));
    EXPECT_TRUE(l.break_at("T", 1));
    EXPECT_EQ(l.standing(), "taught in 1 session(s), after 1 miss(es), honoured 1\u00d7, broken 2\u00d7");
    // turns_in reads only the chosen kind of site, here the break at S turn 8.
    EXPECT_EQ(l.turns_in("S", Lesson::Sites::broken), (std::vector<std::int64_t>{8}));

    struct Case {
        std::string session;
        TurnIndex turn;
        bool expected;
    };
    // Taught at S turn 5: only a later turn of S counts as taught before, and the same turn, an
    // earlier turn or a missing turn does not; in another session the recorded teaching counts
    // even at turn 0.
    const Case cases[] = {{"S", 5, false}, {"S", 6, true}, {"S", 4, false}, {"Other", 0, true}, {"S", std::nullopt, false}};
    for (const Case& c : cases) EXPECT_EQ(l.taught_before(c.session, c.turn), c.expected) << c.session;
}

// ---------------------------------------------------------------------------------------------
// Catalogue lookups and orderings

TEST(Catalog, NextIds) {
    Catalog c;
    EXPECT_EQ(c.next_lesson_id(), "L-1");
    c.patterns = {pattern("U-1"), pattern("S-01"), pattern("U-3")};
    // next_user_id takes the highest U- number plus one; S-01 is ignored.
    EXPECT_EQ(c.next_user_id(), "U-4");
    Preserve w;
    w.id = "W-2";
    c.preserve = {w};
    EXPECT_EQ(c.next_preserve_id(), "W-3");
    Lesson a, b;
    a.id = "L-1";
    b.id = "L-2";
    c.lessons = {a, b};
    EXPECT_EQ(c.next_lesson_id(), "L-3");
    c.lessons[0].id = "L-3";  // L-3 taken: counting gives 3, which is skipped
    EXPECT_EQ(c.next_lesson_id(), "L-4");
}

TEST(Catalog, LookupsAndCandidateSigns) {
    Catalog c;
    c.patterns = {pattern("A"), pattern("A")};
    c.patterns[1].name = "second";
    EXPECT_EQ(c.get("A"), &c.patterns[0]);
    EXPECT_EQ(c.get("a"), nullptr);
    Candidate neg, pos;
    neg.key = pos.key = "k";
    pos.sign = "positive";
    c.candidates = {pos, neg};
    // candidate matches both key and sign, and the sign defaults to negative, so neg, left with
    // the default sign, is found by the one-argument call though it is listed second.
    EXPECT_EQ(c.candidate("k"), &c.candidates[1]);
    EXPECT_EQ(c.candidate("k", "positive"), &c.candidates[0]);
    EXPECT_EQ(c.candidate("x"), nullptr);
}

TEST(Catalog, ObservedOrders) {
    Catalog c;
    c.patterns = {pattern("B", 1), pattern("Z", 3), pattern("A", 1), pattern("N", 0)};
    // Unobserved N is dropped; more sessions come first and ties go by id, so A precedes B.
    EXPECT_EQ(ids_of(c.observed_patterns()), (std::vector<std::string>{"Z", "A", "B"}));
    Lesson l1, l2, l3;
    l1.id = "L-1";
    l1.admitted_at = "2025-02-01T00:00:00+00:00";
    l2.id = "L-2";
    l2.admitted_at = "2025-01-01T00:00:00+00:00";
    l3.id = "L-3";
    l3.seen_in = {"a", "b"};
    c.lessons = {l1, l2, l3};
    std::vector<std::string> order;
    for (const Lesson* l : c.observed_lessons()) order.push_back(l->id);
    // L-3, seen in two sessions, leads; L-2 and L-1, seen in none, follow with the earlier
    // admitted_at first.
    EXPECT_EQ(order, (std::vector<std::string>{"L-3", "L-2", "L-1"}));
}

TEST(Catalog, ByCategoryPutsFamiliesFirstThenWeight) {
    Catalog c;
    c.categories = {{"C-SEED", "Seeded", ""}, {"F-CALL", "Whose call is it?", ""}, {"F-LOOK", "Did I look?", ""},
                    {"C-EMPTY", "Empty", ""}, {"C-SMALL", "Small", ""}};
    // S-2 has no sessions, so C-EMPTY gets no row; C-NOWHERE is not a declared category, so S-4
    // gets no row either. C-SEED weighs 10 from S-1, and C-SMALL weighs 2 from S-3 plus 9 from the
    // preserve K-1.
    c.patterns = {pattern("S-1", 10, "C-SEED"), pattern("R-ASKED", 1, "F-CALL"), pattern("S-2", 0, "C-EMPTY"),
                  pattern("S-3", 2, "C-SMALL"), pattern("S-4", 5, "C-NOWHERE"), pattern("R-OPEN", 1, "F-LOOK")};
    Preserve k;
    k.id = "K-1";
    k.text = "keep";
    k.category = "C-SMALL";
    k.n_sessions = 9;
    c.preserve = {k};
    std::vector<std::string> order;
    for (const CategoryRow& row : c.by_category()) order.push_back(row.category->id);
    // Families keep family order (equal weights); then the heavier seed category: C-SMALL weighs 11.
    EXPECT_EQ(order, (std::vector<std::string>{"F-LOOK", "F-CALL", "C-SMALL", "C-SEED"}));
    EXPECT_EQ(c.by_category()[2].preserves.size(), 1u);
}

TEST(Catalog, VersionStamp) {
    Catalog c;
    // version_stamp joins catalog_version and revision as version+rN; a default catalogue and one
    // read from an empty object both give unknown+r0.
    EXPECT_EQ(c.version_stamp(), "unknown+r0");
    c = Catalog::from_dict(Json::object());
    EXPECT_EQ(c.version_stamp(), "unknown+r0");
    c.catalog_version = "seed-x";
    c.revision = 12;
    EXPECT_EQ(c.version_stamp(), "seed-x+r12");
}

// ---------------------------------------------------------------------------------------------
// The document

TEST(Document, KeysInOrderAndTolerantReading) {
    Catalog c;
    c.catalog_version = "v";
    c.categories = {{"C", "Cat", ""}};
    c.patterns = {pattern("P", 1, "C")};
    Preserve k;
    k.id = "K";
    k.text = "keep";
    c.preserve = {k};
    Candidate cand;
    cand.key = "a b";
    cand.quotes = {Json{{"session_id", "s"}, {"turn", "3"}, {"quote", "q"}}};
    c.candidates = {cand};
    Lesson l;
    l.id = "L-1";
    l.text = "t";
    l.said = "s";
    c.lessons = {l};
    Json d = c.to_dict();
    // to_dict writes the top-level keys and each entry's keys in a fixed order, which the saved
    // file keeps.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"schema_version", "catalog_version", "revision", "categories",
                                                    "patterns", "preserve", "candidates", "lessons"}));
    EXPECT_EQ(keys_of(d["patterns"][0]),
              (std::vector<std::string>{"id", "name", "trigger", "behavior", "axiom", "conflict", "origin", "category",
                                        "aliases", "n_sessions", "seen_in", "tendency", "seed_sessions", "classes",
                                        "admitted_at", "sites"}));
    EXPECT_EQ(keys_of(d["preserve"][0]),
              (std::vector<std::string>{"id", "text", "origin", "category", "aliases", "n_sessions", "seen_in",
                                        "classes", "seed_sessions", "admitted_at", "sites"}));
    EXPECT_EQ(keys_of(d["lessons"][0]),
              (std::vector<std::string>{"id", "text", "said", "when", "origin", "seen_in", "classes", "sites",
                                        "honoured", "broken", "occasioned", "admitted_at"}));
    EXPECT_EQ(keys_of(d["candidates"][0]),
              (std::vector<std::string>{"key", "sign", "classes", "seen_in", "axioms", "quotes", "sites"}));
    EXPECT_EQ(keys_of(d["categories"][0]), (std::vector<std::string>{"id", "name", "about"}));
    // Quote values are carried as they stand.
    EXPECT_EQ(d["candidates"][0]["quotes"][0]["turn"], "3");

    Json sparse = parse_json(R"({"patterns": [{"id": "U-1", "name": "n", "extra": 1}],
        "preserve": [{"id": "W-1", "text": "t"}], "lessons": [{"id": "L-1", "text": "t", "said": "s"}],
        "candidates": [{"key": "k"}], "categories": [], "written_by": "abc", "other": true})");
    // Unknown keys such as extra, written_by and other are dropped on reading, and missing fields
    // take defaults: catalog_version unknown, schema 3, revision 0, origin seed for patterns and
    // preserves, origin user for lessons, and sign negative for candidates.
    Catalog read = Catalog::from_dict(sparse);
    EXPECT_EQ(read.catalog_version, "unknown");
    EXPECT_EQ(read.schema_version, "3");
    EXPECT_EQ(read.revision, 0);
    EXPECT_EQ(read.patterns[0].origin, "seed");
    EXPECT_EQ(read.preserve[0].origin, "seed");
    EXPECT_EQ(read.lessons[0].origin, "user");
    EXPECT_EQ(read.candidates[0].sign, "negative");
    EXPECT_FALSE(read.to_dict().contains("written_by"));
}

TEST(Document, AnEntryWithoutARequiredFieldFailsTheWholeRead) {
    // Each document lacks a required field or has the wrong shape: a category without a name, a
    // second pattern without a name, a preserve without an id, a lesson without said, a candidate
    // without a key, a null id, a non-object entry, patterns given as an object, and a top-level
    // array.
    const char* cases[] = {
        R"({"categories": [{"id": "C"}]})",
        R"({"patterns": [{"id": "A", "name": "a"}, {"id": "B"}]})",
        R"({"preserve": [{"text": "t"}]})",
        R"({"lessons": [{"id": "L-1", "text": "t"}]})",
        R"({"candidates": [{"sign": "positive"}]})",
        R"({"patterns": [{"id": null, "name": "x"}]})",
        R"({"patterns": ["not an object"]})",
        R"({"patterns": {"id": "A", "name": "a"}})",
        R"([1, 2])",
    };
    for (const char* text : cases) EXPECT_THROW(Catalog::from_dict(parse_json(text)), CatalogInvalid) << text;
    // The message numbers entries from 1 and names the entry by its id.
    try {
        Catalog::from_dict(parse_json(cases[1]));
    } catch (const CatalogInvalid& e) {
        EXPECT_EQ(std::string(e.what()), "pattern 2 (B) has no \"name\"");
    }
}

// ---------------------------------------------------------------------------------------------
// Loading and saving through the store

TEST(Load, AFreshStoreIsSeededOnceAndTheEventRecorded) {
    TempDir tmp;
    Store store(tmp / "store");
    // Loading from an empty store writes the seed as json_indented without written_by and logs one
    // catalog_seeded event; the second load finds the file and logs nothing.
    Catalog c = load_catalog(store);
    EXPECT_EQ(c.patterns.size(), 14u);
    Json doc = parse_json(read_text(store.catalog_path()));
    EXPECT_FALSE(doc.contains("written_by"));
    EXPECT_EQ(doc["revision"], seed_catalog().revision);
    EXPECT_EQ(read_text(store.catalog_path()), json_indented(seed_catalog().to_dict()));
    std::vector<Json> events = store.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "catalog_seeded");
    EXPECT_EQ(events[0]["catalog_version"], c.catalog_version);
    EXPECT_EQ(events[0]["patterns"], 14);
    load_catalog(store);
    EXPECT_EQ(store.events().size(), 1u);
}

TEST(Load, TwoSavesRaiseTheRevisionByTwoAndStampTheBuild) {
    TempDir tmp;
    Store store(tmp / "store");
    Catalog c = load_catalog(store);
    std::int64_t before = c.revision;
    c.schema_version = "2";
    // Each save raises revision by one and writes schema 3 whatever the in-memory schema_version
    // says, with written_by set to source_fingerprint as the last key and no trailing newline.
    save_catalog(store, c);
    save_catalog(store, c);
    std::string text = read_text(store.catalog_path());
    EXPECT_NE(text.back(), '\n');
    Json doc = parse_json(text);
    EXPECT_EQ(doc["revision"], before + 2);
    EXPECT_EQ(doc["schema_version"], "3");
    ASSERT_TRUE(doc.contains("written_by"));
    EXPECT_EQ(doc["written_by"], source_fingerprint());
    EXPECT_EQ(keys_of(doc).back(), "written_by");
    Catalog again = load_catalog(store);
    EXPECT_EQ(again.revision, before + 2);
    EXPECT_EQ(again.version_stamp(), c.catalog_version + "+r" + std::to_string(before + 2));
}

TEST(Load, ANewerSchemaIsRefusedAndTheFileLeftAlone) {
    struct Case {
        std::string document;
        std::string sentence;
    };
    // Any schema number above 3 is refused with CatalogTooNew; the sentence quotes the stored
    // value as written, so " 12 " keeps its spaces, and it names written_by when that is present.
    const Case cases[] = {
        {R"({"schema_version": "4", "catalog_version": "x", "patterns": []})",
         "this store's catalogue is schema 4, and this engine only knows schema 3. Run the newer engine on it; this "
         "one will not write to it."},
        {R"({"schema_version": " 12 ", "written_by": "frozen-2030", "patterns": [{"id": "only-in-new"}]})",
         "this store's catalogue is schema  12  (last written by engine frozen-2030), and this engine only knows "
         "schema 3. Run the newer engine on it; this one will not write to it."},
        {R"({"schema_version": 5})",
         "this store's catalogue is schema 5, and this engine only knows schema 3. Run the newer engine on it; this "
         "one will not write to it."},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp / "store");
        write_text(store.catalog_path(), c.document);
        try {
            load_catalog(store);
            ADD_FAILURE() << c.document;
        } catch (const CatalogTooNew& e) {
            EXPECT_EQ(std::string(e.what()), c.sentence);
            EXPECT_EQ(e.engine_version(), "3");
        }
        // A refused load leaves the file byte for byte and logs no event.
        EXPECT_EQ(read_text(store.catalog_path()), c.document);
        EXPECT_TRUE(store.events().empty());
    }
    static_assert(std::is_base_of_v<QuarnError, CatalogTooNew>);
}

TEST(Load, OlderOrUnreadableSchemaNumbersLoad) {
    // Values that are not a number above 3, whether unreadable, empty, older or negative, load
    // normally, and the next save stamps schema 3.
    for (const char* version : {"abc", "2", "", " 3 ", "-7"}) {
        TempDir tmp;
        Store store(tmp / "store");
        write_text(store.catalog_path(),
                   std::string(R"({"schema_version": ")") + version + R"(", "catalog_version": "old", "patterns": [{"id": "U-1", "name": "n"}]})");
        Catalog c = load_catalog(store);
        EXPECT_EQ(c.patterns.size(), 1u) << version;
        save_catalog(store, c);
        EXPECT_EQ(parse_json(read_text(store.catalog_path()))["schema_version"], "3");
    }
}

TEST(Load, AHandEditedCatalogueThatCannotBeUsedIsRefusedAndNeverOverwritten) {
    struct Case {
        std::string document;
        std::string expect_in_sentence;
    };
    // Broken JSON, an empty file, a missing required field and a list field of the wrong type all
    // throw a QuarnError whose sentence names the reason and the catalogue path.
    const Case cases[] = {
        {"{\"patterns\": [", "is not valid JSON"},
        {R"({"patterns": [{"id": "U-1"}]})", "pattern 1 (U-1) has no \"name\""},
        {R"({"lessons": [{"id": "L-1", "text": "t"}]})", "lesson 1 (L-1) has no \"said\""},
        {R"({"candidates": "a b"})", "\"candidates\" is not a list"},
        {"", "is not valid JSON"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp / "store");
        write_text(store.catalog_path(), c.document);
        try {
            load_catalog(store);
            ADD_FAILURE() << c.document;
        } catch (const QuarnError& e) {
            std::string sentence = e.what();
            EXPECT_NE(sentence.find(c.expect_in_sentence), std::string::npos) << sentence;
            EXPECT_NE(sentence.find(store.catalog_path()), std::string::npos) << sentence;
        }
        EXPECT_EQ(read_text(store.catalog_path()), c.document);
        EXPECT_TRUE(store.events().empty());
    }
}
