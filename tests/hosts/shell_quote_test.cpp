// Words quoted for the shell reach the program exactly as they were, and the first word of a
// command line is read back the way the shell reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/install_support.hpp"
#include "hosts/shell_quote.hpp"

namespace quarn::testing {
namespace {

// The list covers the empty word, spaces, parentheses, command substitution, quotes, globs, a
// tilde, a tab, a newline, lone single quotes and command separators. The CANARY words would
// create a file if the shell ever executed them.
const char* const WORDS[] = {
    "/usr/local/bin/quarn",
    "hook",
    "",
    "my notes",
    "notes (old)",
    "$(touch CANARY)",
    "`touch CANARY`",
    "it's",
    "say \"hi\"",
    "jos\xc3\xa9",
    "back\\slash",
    "a*b?c[d]",
    "~/x",
    "tab\there",
    "line\nbreak",
    "'",
    "''",
    "--store=x;y|z&w",
};

TEST(ShellQuote, EveryWordReachesTheProgramAsItWas) {
    TempDir dir;
    for (const char* word : WORDS) {
        SCOPED_TRACE(word);
        // printf '%s' prints its argument unchanged, so the output equals the word only if the
        // quoting survived the shell's parsing. The same quoted word is then read back by
        // shell_first_word.
        const ProcessResult r = run_sh("printf '%s' " + shell_quote(word), dir.path(), current_environment());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, word);
        EXPECT_EQ(shell_first_word(shell_quote(word) + " hook"), std::optional<std::string>(word));
    }
    // Checked after every word has been run, this confirms that no substitution was executed in
    // the folder.
    EXPECT_FALSE(any_named(dir.path(), "CANARY"));
}

TEST(ShellQuote, PlainWordsStayBareAndTheRestIsSingleQuoted) {
    EXPECT_EQ(shell_quote("/home/ann/.quarn/bin/quarn"), "/home/ann/.quarn/bin/quarn");
    EXPECT_EQ(shell_quote("a_b@c%d+e=f:g,h.i/j-k"), "a_b@c%d+e=f:g,h.i/j-k");
    // A single quote is written by closing the quotes, adding an escaped quote and reopening them.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("jos\xc3\xa9"), "'jos\xc3\xa9'");  // raw UTF-8, no escapes
    // Only the word that needs quotes gets them; the rest stay bare.
    EXPECT_EQ(shell_join({"/x y/quarn", "--store", "/s", "hook"}), "'/x y/quarn' --store /s hook");
}

TEST(ShellQuote, FirstWordOfACommandLine) {
    struct Case {
        const char* command;
        std::optional<std::string> first;
    };
    // "FOO=1" comes back as the first word, so an assignment prefix is not skipped. An unclosed
    // quote or a blank line gives no word at all.
    const Case cases[] = {
        {"/opt/quarn hook", "/opt/quarn"},
        {"  quarn hook", "quarn"},
        {"'/a b/quarn' --store '/s' hook", "/a b/quarn"},
        {"\"/a b\"/quarn hook", "/a b/quarn"},
        {"/a\\ b/quarn hook", "/a b/quarn"},
        {"quarn-backup.sh --hook", "quarn-backup.sh"},
        {"FOO=1 quarn hook", "FOO=1"},
        {"quarn;hook", "quarn"},
        {"'unclosed hook", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(shell_first_word(c.command), c.first);
    }
}

}  // namespace
}  // namespace quarn::testing
