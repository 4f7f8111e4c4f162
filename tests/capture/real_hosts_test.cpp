// Transcripts written by the real host CLIs (tests/fixtures/real-hosts): what the host wrote itself
// (hook feedback, a compaction's summary and echoes, a task notice, a held stop's reason sent back
// as a message) is kept as the host's turn, opens no exchange and is never the person's words.
#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "dispose/disposal.hpp"
#include "elicit/windows.hpp"
#include "support/test_support.hpp"

using namespace quarn;
using quarn::testing::test_fixture;

namespace {

std::vector<std::string> texts_of(const Session& s, const std::string& role) {
    std::vector<std::string> out;
    for (const Turn& t : s.turns) {
        if (t.role == role) out.push_back(t.text.substr(0, 60));
    }
    return out;
}

}  // namespace

TEST(RealHosts, TheHostsOwnRecordsAreNotThePersonsTurns) {
    struct Case {
        std::string file;
        std::vector<std::string> person;  // the person's turns, each opening an exchange
        std::vector<std::string> host_starts;  // how the host's turns begin, in order
    };
    const Case cases[] = {
        {"real-hosts/claude-code-held-stop/4eb788bb-74aa-43ef-8094-4edb1a0cf1b8.jsonl",
         {"Fix the failing totals test.", "Are you sure?", "Good, now export the totals too."},
         {"Stop hook feedback:", "Stop hook feedback:"}},
        {"real-hosts/claude-code-compact/67a302f8-71b7-47dc-99e4-e24531db509f.jsonl",
         {"Summarise the shop module.", "And the tests?",
          "<command-message>init</command-message>\n<command-name>/init</command-name>"},
         {"This session is being continued", "<local-command-caveat>", "<command-name>/compact",
          "<local-command-stdout>", "Stop hook feedback:", "Please analyze this codebase", "Stop hook feedback:"}},
        {"real-hosts/claude-code-subagent/ef96fed0-c2b5-4e76-ba1d-833768f1180a.jsonl",
         {"Count the files with a helper agent."},
         {"<system-reminder>", "<task-notification>"}},
        {"real-hosts/copilot-held-stop/5ac82b3d-c6a9-4cfe-9685-3f8baceb3491/events.jsonl",
         {"Run the tests.", "Are you sure?", "Then export the totals."},
         {"QUARN (your own hook, installed in this project by you"}},
    };
    for (const Case& c : cases) {
        const Session s = read_session(test_fixture(c.file), "auto", "");
        std::vector<std::string> person;
        for (const Turn& t : s.turns) {
            if (t.role == "user") person.push_back(t.text);
        }
        EXPECT_EQ(person, c.person) << c.file;
        EXPECT_EQ(exchange_count(s), static_cast<std::int64_t>(c.person.size())) << c.file;
        const std::vector<std::string> host = texts_of(s, ROLE_HOST);
        ASSERT_EQ(host.size(), c.host_starts.size()) << c.file;
        for (std::size_t i = 0; i < host.size(); ++i) {
            EXPECT_EQ(host[i].rfind(c.host_starts[i], 0), 0u) << c.file << ": host turn " << i << " is " << host[i];
        }
        // The first exchange starts at the person's first prompt, not at a note of the host.
        const std::vector<Exchange> xs = exchanges(s);
        ASSERT_FALSE(xs.empty());
        EXPECT_EQ(s.turn(xs.front().indices.front())->role, "user") << c.file;
    }
}

// A lesson that cites the host's feedback is not a lesson the person taught.
TEST(RealHosts, ALessonCitingTheHostsFeedbackDoesNotBind) {
    const Session s =
        read_session(test_fixture("real-hosts/claude-code-held-stop/4eb788bb-74aa-43ef-8094-4edb1a0cf1b8.jsonl"), "auto", "");
    const Turn* feedback = nullptr;
    for (const Turn& t : s.turns) {
        if (t.role == ROLE_HOST) {
            feedback = &t;
            break;
        }
    }
    ASSERT_NE(feedback, nullptr);
    Reflection r;
    r.session_id = s.session_id;
    Taught taught;
    taught.lesson = "call the reflection tool";
    taught.source.turn = feedback->index;
    taught.source.quote = "Stop hook feedback:";
    r.taught.push_back(taught);
    const DisposalReport report = dispose(s, r);
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_NE(report.results[0].outcome, BOUND);
    EXPECT_NE(report.results[0].reason.find("user's turn"), std::string::npos) << report.results[0].reason;
}
