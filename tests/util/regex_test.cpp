// The regular-expression wrapper: Unicode classes, look-behind, scanning, and sharing between threads.
#include <gtest/gtest.h>

#include <thread>

#include "util/regex.hpp"

using namespace quarn;

TEST(Regex, UnicodeClassesAndLookBehind) {
    // Matches a word ending in .py that has no word character or slash before it. \w covers
    // non-ASCII letters, so ünï.py matches, and its begin of 4 counts the four bytes of "run ".
    Regex word(R"((?<![\w/])\w+\.py)");
    auto m = word.search("run ünï.py now");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("run ünï.py now"), "ünï.py");
    EXPECT_EQ(m->begin(), 4u);  // byte offsets
    EXPECT_FALSE(word.test("a/x.py"));
    EXPECT_TRUE(Regex(R"(^\d+$)").test("٣٤"));       // Arabic-Indic digits are digits
    EXPECT_TRUE(Regex(R"(^\s$)").test("\u3000"));   // ideographic space is white space
    // A no-break space is not a word character.
    EXPECT_FALSE(Regex(R"(^\w$)").test("\u00a0"));
}

TEST(Regex, FlagsAndGroups) {
    // DOTALL lets .*? cross the newline, and IGNORECASE lets BEGIN and END match. The lazy group
    // stops at the first END, not at the later end.
    Regex re(R"(begin(.*?)end)", Regex::DOTALL | Regex::IGNORECASE);
    std::string text = "BEGIN a\nb END tail end";
    auto m = re.search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(text, 1), " a\nb ");
    EXPECT_EQ(re.group_count(), 1u);
    Regex optional(R"((a)|(b))");
    auto o = optional.search("b");
    ASSERT_TRUE(o);
    // Only the group in the branch that matched counts as matched; the other views as empty.
    EXPECT_FALSE(o->matched(1));
    EXPECT_TRUE(o->matched(2));
    EXPECT_EQ(o->view("b", 1), "");
    Regex named(R"((?<year>\d{4}))");
    // A named group is numbered like any other group, and an unknown name gives -1.
    EXPECT_EQ(named.group_number("year"), 1);
    EXPECT_EQ(named.group_number("nope"), -1);
}

TEST(Regex, AnchoredForms) {
    Regex re("ab+");
    // match is anchored at the start position only, so match("cab", 1) succeeds from offset 1.
    // full_match must cover the whole text. A start past the end finds nothing and does not throw.
    EXPECT_TRUE(re.match("abbc"));
    EXPECT_FALSE(re.match("cab"));
    EXPECT_TRUE(re.match("cab", 1));
    EXPECT_TRUE(re.full_match("abb"));
    EXPECT_FALSE(re.full_match("abbc"));
    EXPECT_FALSE(re.search("ab", 3));  // start past the end
}

TEST(Regex, FindAllAdvancesPastEmptyMatches) {
    // The scan of a pattern that can match empty: an empty match never repeats at one place.
    auto spans = [](const Regex& re, std::string_view s) {
        std::vector<std::string> out;
        for (const RegexMatch& m : re.find_all(s)) out.push_back(m.str(s));
        return out;
    };
    // After an empty match the scan moves on one position. On baac this gives an empty match at 0,
    // aa at 1, an empty match at 3 and another at the end, 4.
    EXPECT_EQ(spans(Regex("a*"), "baac"), (std::vector<std::string>{"", "aa", "", ""}));
    // é is two bytes but one step, because the scan advances by whole code points. That gives two
    // empty matches, not three.
    EXPECT_EQ(spans(Regex("x*"), "é"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(spans(Regex(R"(\d+)"), "a1b22c333"), (std::vector<std::string>{"1", "22", "333"}));
    EXPECT_EQ(Regex(R"(\s+)").replace("a  b\t\nc", " "), "a b c");
    EXPECT_EQ(Regex(R"(\d)").replace("a1b2", [](const RegexMatch&) { return std::string("#"); }), "a#b#");
}

TEST(Regex, InvalidPatternAndInvalidSubject) {
    EXPECT_THROW(Regex("(unclosed"), RegexError);
    try {
        Regex("a{2,1}");
        FAIL();
    } catch (const RegexError& e) {
        // The error sentence quotes the pattern.
        EXPECT_NE(std::string(e.sentence()).find("a{2,1}"), std::string::npos);
    }
    // Invalid UTF-8 in the subject: searched, never a failure.
    Regex re(R"(\w+)");
    std::string bad = "ab\xff\xfe" "cd";
    // The two invalid bytes split the text into two word runs instead of raising an error.
    auto all = re.find_all(bad);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].str(bad), "cd");
}

TEST(Regex, OnePatternManyThreads) {
    // One Regex object is searched from eight threads at once. Each thread must always get its own
    // user name back in group 1.
    Regex re(R"((\w+)@(\w+)\.com)");
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string text = "mail user" + std::to_string(t) + "@host.com please";
            for (int i = 0; i < 2000; ++i) {
                auto m = re.search(text);
                if (m && m->str(text, 1) == "user" + std::to_string(t)) ++ok[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 2000);
}

TEST(Regex, LongSubjectsDoNotExhaustTheStack) {
    // A 4 MiB subject, 4194304 bytes, must be matched to its end by a lazy dot-star.
    std::string text(4 << 20, 'a');
    text += "END";
    auto m = Regex(R"((?s).*?END)").search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->end(), text.size());
    // Catastrophic backtracking ends at the match limit as no match; it never takes the process down.
    std::string many(50000, 'a');
    many += 'b';
    EXPECT_FALSE(Regex(R"((a|aa)+$)").test(many));
}
