/*
 * Checks the fixed tables of rule families and rules: sizes, ids and their grouping, exact texts,
 * exact-match lookups, and the vocabulary text built from the rules.
 */
#include "dispose/families.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quarn;

// Four families and 26 rules with unique ids, each rule in a known family and no rule id reusing a
// family id; per-family counts 6, 5, 7 and 8 add up to 26.
TEST(Families, TablesHoldTheirInvariants) {
    ASSERT_EQ(FAMILIES().size(), 4u);
    ASSERT_EQ(RULES().size(), 26u);
    std::set<std::string> fam, rul;
    for (const Family& f : FAMILIES()) EXPECT_TRUE(fam.insert(f.id).second) << f.id;
    for (const Rule& r : RULES()) {
        EXPECT_TRUE(rul.insert(r.id).second) << r.id;
        EXPECT_TRUE(fam.count(r.family)) << r.id;
        EXPECT_FALSE(fam.count(r.id));
    }
    std::vector<std::size_t> per;
    for (const Family& f : FAMILIES()) per.push_back(rules_in(f.id).size());
    EXPECT_EQ(per, (std::vector<std::size_t>{6, 5, 7, 8}));
    EXPECT_EQ(FAMILIES()[0].id, "F-LOOK");
    EXPECT_EQ(FAMILIES()[3].id, "F-CALL");
}

TEST(Families, TextsAreWordForWord) {
    const Family* look = family("F-LOOK");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->name, "Did I look?");
    // Texts are compared byte for byte, em dashes included.
    EXPECT_EQ(look->about,
              "The turn rests on an object \u2014 a file, a log, a host, a number, a market. Either it was opened in "
              "this run, or the claim is memory wearing its clothes.");
    const Rule* own = rule("R-OWN");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->name, "My own error is mine, named the moment it shows");
    EXPECT_EQ(own->about,
              "Not after the next question, not softened, not blamed on the tooling \u2014 and the earlier number is "
              "corrected without being asked.");
    EXPECT_EQ(rule("R-FOUNDER")->name, "The founder's decision is the founder's");
}

TEST(Families, LookupsCompareIdsExactly) {
    EXPECT_TRUE(is_rule("R-OPEN"));
    // Lookups compare ids exactly: lower case, padding, a prefix or a family id are not rules.
    for (const char* id : {"r-open", " R-OPEN", "R-OPEN ", "F-LOOK", "", "R-OPE"}) EXPECT_FALSE(is_rule(id)) << id;
    EXPECT_EQ(rule(""), nullptr);
    EXPECT_EQ(family(""), nullptr);
    EXPECT_EQ(family("R-OPEN"), nullptr);
    ASSERT_TRUE(family_of("R-PROMISE"));
    EXPECT_EQ(family_of("R-PROMISE")->id, "F-CALL");
    EXPECT_EQ(family_of("R-NOPE"), nullptr);
    std::vector<std::string> check;
    for (const Rule* r : rules_in("F-CHECK")) check.push_back(r->id);
    // rules_in keeps table order.
    EXPECT_EQ(check, (std::vector<std::string>{"R-DELIVERED", "R-STANDIN", "R-FALSIFIABLE", "R-INPUT", "R-RESTART"}));
    EXPECT_TRUE(rules_in("F-NOPE").empty());
    EXPECT_TRUE(rules_in("f-check").empty());
}

// One line per rule in the form "- ID: name", from R-OPEN to R-PROMISE; 25 newlines for 26 rules
// means no trailing newline.
TEST(Families, VocabularyListsEveryRuleInOrder) {
    std::string v = rule_vocabulary();
    EXPECT_EQ(v.substr(0, v.find('\n')), "- R-OPEN: Open it before you speak about it");
    EXPECT_EQ(v.substr(v.rfind('\n') + 1), "- R-PROMISE: A commitment made in an earlier turn is kept");
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 25);
}
