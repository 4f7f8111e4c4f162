// The settings a front end reads from the environment once.
#include <gtest/gtest.h>

#include "model/settings.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"

using namespace quarn;
using quarn::testing::ScopedEnv;

TEST(Settings, WindowIsAPositiveWholeNumberElseFive) {
    struct Case {
        std::optional<std::string> value;
        std::int64_t expected;
    };
    // Only a plain positive decimal yields itself, with surrounding whitespace allowed; zero,
    // negatives, a leading plus, fractions, words, empty text and a number past the int64 range
    // all give 5, as does an unset variable.
    const Case cases[] = {
        {std::nullopt, 5}, {"3", 3}, {" 3\n", 3}, {"0", 5},   {"-2", 5},
        {"five", 5},       {"3.5", 5}, {"+3", 5}, {"", 5},    {"99999999999999999999999", 5},
    };
    for (const Case& c : cases) {
        // Each pass makes its own ScopedEnv, so every read sees only that case's value.
        ScopedEnv e("QUARN_WINDOW", c.value);
        EXPECT_EQ(Settings::from_environment().window(), c.expected) << (c.value ? *c.value : "(unset)");
    }
}

TEST(Settings, FoldersExpandHomeAndBlankMeansUnset) {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv qh("QUARN_HOME", "  ~/qh \n");
    ScopedEnv cp("QUARN_CLAUDE_PROJECTS", "   ");
    ScopedEnv cu("QUARN_CURSOR_PROJECTS", "/elsewhere/projects");
    ScopedEnv via("QUARN_VIA_LAUNCHER", " ");
    // Surrounding whitespace is trimmed and a leading ~ expands from HOME; a blank value counts as
    // unset, so the Claude root falls back to HOME/.claude/projects and the launcher flag reads
    // false.
    const Settings s = Settings::from_environment();
    EXPECT_EQ(s.quarn_home, "/home/someone/qh");
    EXPECT_EQ(s.claude_projects_root(), "/home/someone/.claude/projects");
    EXPECT_EQ(s.cursor_projects_root(), "/elsewhere/projects");
    EXPECT_FALSE(s.via_launcher);
}

TEST(Settings, ABlankApiKeyIsNoKey) {
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"  ", false}, {"", false}, {"sk-test", true}}) {
        ScopedEnv k("ANTHROPIC_API_KEY", value);
        EXPECT_EQ(Settings::from_environment().anthropic_api_key, expected) << (value ? *value : "(unset)");
    }
}

TEST(Settings, ADefaultValueReadsNoEnvironment) {
    ScopedEnv w("QUARN_WINDOW", "9");
    // Only from_environment reads variables, so a default-built Settings keeps 5.
    EXPECT_EQ(Settings{}.window(), 5);
}
