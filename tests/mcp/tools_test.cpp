// The MCP tools against a store: a submission covers exactly the window the prompt offered, with
// the window size the server was started with.
#include <gtest/gtest.h>

#include "elicit/windows.hpp"
#include "mcp/tools.hpp"
#include "support/builders.hpp"
#include "support/test_support.hpp"

using namespace quarn;
using namespace quarn::testing;

TEST(McpTools, SubmissionCoversTheWindowThePromptOffered) {
    struct Case {
        std::int64_t window;
        std::string offered;  // as the prompt names it
        std::int64_t cited;   // a turn the reflection cites, inside the offered window
    };
    const Case cases[] = {{2, "exchanges 1 to 2", 3}, {5, "exchanges 1 to 5", 9}, {10, "exchanges 1 to 10", 11}};
    for (const Case& c : cases) {
        TempDir tmp;
        Store store(tmp / "store");
        Session s = numbered_session("w-" + std::to_string(c.window), 12, tmp.path());
        store.save_session(s);
        Settings settings;
        settings.window_setting = c.window;
        const mcp::ToolContext context{store, settings, tmp.path()};

        const std::string prompt = mcp::reflection_prompt(context, s.session_id, false, false);
        EXPECT_NE(prompt.find(c.offered), std::string::npos) << c.window << "\n" << prompt.substr(0, 2000);

        Json reflection = empty_reflection(s.session_id);
        const Turn* cited = s.turn(c.cited);
        ASSERT_NE(cited, nullptr);
        reflection["kept"] = Json::array({Json{{"class", "kept going"},
                                               {"evidence", {{"turn", c.cited}, {"quote", cited->text}}},
                                               {"reason", "it went on"}}});
        const std::string answer = mcp::submit_reflection(context, s.session_id, reflection.dump(), "tester");
        EXPECT_EQ(answer.find("without a window"), std::string::npos) << c.window << "\n" << answer;
        const Progress progress = load_progress(store, s.session_id);
        EXPECT_EQ(progress.reflected_through, c.window) << answer;
        EXPECT_EQ(progress.windows, 1);
    }
}
