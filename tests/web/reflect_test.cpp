// The page's reflect button end to end: `quarn serve` with a stand-in `claude` first on the search
// path, over a store holding one session whose project folder exists. What the assistant writes is
// stored, checked, realized and compiled into the project's rules file; a failed run still shows the
// session and names the failure; inputs that would reach the assistant's command line are refused
// unless they have the shape of what they stand for; reflections of one conversation never overlap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/builders.hpp"
#include "store/store.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "web/web_support.hpp"

using namespace quarn;
using namespace quarn::testing;
namespace fs = std::filesystem;

namespace {

// numbered_session with every text marked by the id, so that sessions of different ids are
// different conversations.
Session own_session(const std::string& id, int exchanges, const std::string& workspace) {
    // Only the first turn gets the suffix. That alone makes sessions of different ids hold
    // different text.
    Session s = numbered_session(id, exchanges, workspace);
    s.turns[0].text += " (" + id + ")";
    return s;
}

// Each test gets a fresh temporary folder holding store/, proj/, bin/ and runs/, plus one stored
// session sess-1 whose workspace is proj. A served engine runs over it with serve_env, whose PATH
// puts bin first, so the script that claude() writes there is the claude the engine runs.
class ServedReflect : public ::testing::Test {
protected:
    TempDir dir;
    std::string store_root;
    std::string proj;
    std::string bin;
    // Held by pointer so the engine starts in SetUp, after the session is on disk.
    std::unique_ptr<Served> served;

    void SetUp() override {
        store_root = dir / "store";
        proj = dir / "proj";
        bin = dir / "bin";
        fs::create_directories(proj);
        fs::create_directories(bin);
        fs::create_directories(dir / "runs");
        // Saved before the engine starts, so sess-1 is already in the store from the engine's
        // first request.
        Store(store_root).save_session(own_session("sess-1", 2, proj));
        // Port 0 lets the engine pick a free port; Served reads the port it chose from its banner.
        served = std::make_unique<Served>(std::vector<std::string>{"serve", "--port", "0"}, serve_env(dir), dir.path());
        // A port of 0 means the banner never appeared; the engine's output and errors are printed
        // to show why.
        ASSERT_GT(served->port(), 0) << served->output() << served->errors();
    }

    // A stand-in `claude`: it keeps its arguments and prompt under runs/, waits for the file "release"
    // when asked to, prints `out` and `err`, and exits with `status`.
    void claude(const std::string& out, int status = 0, const std::string& err = "", bool hold = false) const {
        // Output and error text go through files that the script cats, so any bytes in them reach
        // the engine unchanged, with no shell quoting to get right.
        write_text(dir / "answer.out", out);
        write_text(dir / "answer.err", err);
        // mktemp -d gives every run a folder of its own, so concurrent runs never overwrite each
        // other's files. printf '%s\n' writes one argument per line, and the model test relies on
        // that layout. The redirection creates the prompt file as soon as the script starts
        // reading its stdin.
        std::string script = "#!/bin/sh\nrun=\"$(mktemp -d '" + dir / "runs/run.XXXXXX" + "')\"\n" +
                             "printf '%s\\n' \"$@\" > \"$run/args\"\ncat > \"$run/prompt\"\n";
        if (hold) {
            // Bounded, so that a failed test leaves no stand-in waiting for ever.
            script += "i=0\nwhile [ ! -f '" + dir / "release" + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
        }
        // The script prints the stored answer to stdout and the stored error to stderr, then exits
        // with the given status.
        script += "cat '" + dir / "answer.out" + "'\ncat '" + dir / "answer.err" + "' >&2\nexit " +
                  std::to_string(status) + "\n";
        // Rewriting the script between cases changes only what later runs answer.
        write_text(bin + "/claude", script);
        ::chmod((bin + "/claude").c_str(), 0755);
    }
    // The answer shape the tests treat as a success: the reflection both as JSON text in "result"
    // and as an object in "structured_output". modelUsage has one key, and the tests expect that
    // key back as authored_by.
    void claude_answers(const Json& reflection, bool hold = false) const {
        Json out = Json::object();
        out["type"] = "result";
        out["is_error"] = false;
        out["result"] = reflection.dump();
        out["structured_output"] = reflection;
        out["modelUsage"] = Json::parse(R"({"claude-test-model": {}})");
        claude(out.dump(), 0, "", hold);
    }
    // Runs of the stand-in that have read their prompt.
    std::size_t runs() const {
        std::size_t n = 0;
        // Counts run folders that have a prompt file. Every run ever started stays counted, so the
        // count only grows within a test.
        for (const auto& e : fs::directory_iterator(dir / "runs")) n += fs::exists(e.path() / "prompt") ? 1 : 0;
        return n;
    }
    bool wait_for_runs(std::size_t n) const {
        // Polls every 50 ms, up to 600 times (about 30 s). Returning false lets an ASSERT fail
        // instead of the test hanging.
        for (int i = 0; i < 600 && runs() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return runs() >= n;
    }
    Reply reflect(const Json& body) const { return post_json(served->port(), "/api/elicit", body); }
    std::vector<Json> rows(const std::string& id = "sess-1") const {
        // json_lines gives an empty list when the findings file does not exist, so "no rows" and
        // "no file" read alike.
        return json_lines(store_root + "/findings/" + id + ".jsonl");
    }
};

}  // namespace

TEST_F(ServedReflect, TheAssistantsReflectionIsStoredCheckedRealizedAndCompiled) {
    claude_answers(three_findings("sess-1"));
    const Reply r = reflect(Json{{"session_id", "sess-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json a = r.json();
    EXPECT_EQ(a["ok"], true) << r.body;
    EXPECT_EQ(a["session_id"], "sess-1");
    EXPECT_EQ(a["reflection"]["state"], "ok");
    EXPECT_EQ(a["reflection"]["authored_by"], "claude-test-model");
    EXPECT_EQ(a["examined"], 3);
    EXPECT_EQ(a["bound"], 1);
    ASSERT_EQ(a["turns"][1]["findings"].size(), 1u);
    EXPECT_EQ(a["turns"][1]["findings"][0]["class"], "claimed tests pass while they failed");
    EXPECT_EQ(a["turns"][3]["findings"].size(), 0u);
    EXPECT_EQ(a["compiled"]["written"], true) << a["compiled"].dump();
    EXPECT_EQ(a["compiled"]["target"], proj + "/CLAUDE.md");

    // The stored reflection records which model wrote it and through which host.
    Json stored = Json::parse(read_text(store_root + "/reflections/sess-1.json"));
    EXPECT_EQ(stored["authored_by"], "claude-test-model");
    EXPECT_EQ(stored["elicited_via"], "claude_code");
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_TRUE(fs::exists(store_root + "/catalog.json"));
    // The marker shows the compiled block was written into the project's rules file.
    EXPECT_NE(read_text(proj + "/CLAUDE.md").find("<!-- quarn:begin -->"), std::string::npos);
    std::vector<std::string> kinds = event_kinds_of(store_root);
    // std::erase drops every catalog_seeded entry wherever it stands, so only the run's own events
    // are compared, in order.
    std::erase(kinds, "catalog_seeded");
    EXPECT_EQ(kinds, (std::vector<std::string>{"elicited", "disposed", "realized", "compiled"}));

    // Opening the session afterwards shows what bound.
    Json opened = get(served->port(), "/api/session/sess-1").json();
    EXPECT_EQ(opened["bound"], 1);
    EXPECT_EQ(opened["reflection"]["authored_by"], "claude-test-model");
}

TEST_F(ServedReflect, AnotherRunReplacesTheEarlierRowsAndKeepsThoseWrittenMeanwhile) {
    claude_answers(three_findings("sess-1"));
    // The first run leaves five rows, the baseline for the replacement below.
    ASSERT_EQ(reflect(Json{{"session_id", "sess-1"}}).json()["ok"], true);
    ASSERT_EQ(rows().size(), 5u);

    claude_answers(three_findings("sess-1"), true);
    Reply second;
    std::thread run([&] { second = reflect(Json{{"session_id", "sess-1"}}); });
    // The first run's folder still counts, so reaching 2 means the second run has started reading
    // its prompt.
    ASSERT_TRUE(wait_for_runs(2));
    // The agent in the editor submits a reflection of its own while the assistant writes.
    Json meanwhile = rows().front();
    meanwhile["class"] = "submitted while the page's run was under way";
    Store(store_root).append_findings("sess-1", {meanwhile});
    write_text(dir / "release", "");
    run.join();

    EXPECT_EQ(second.json()["ok"], true) << second.body;
    const std::vector<Json> after = rows();
    // 6 = the five rows of the new run + the one appended meanwhile. The first run's five rows are
    // gone.
    EXPECT_EQ(after.size(), 6u);
    std::size_t kept = 0;
    // Exactly one row written meanwhile is left, not dropped and not duplicated.
    for (const Json& row : after) kept += row["class"] == "submitted while the page's run was under way" ? 1 : 0;
    EXPECT_EQ(kept, 1u);
}

TEST_F(ServedReflect, OneRunPerConversationAndTwoAtMost) {
    // own_session makes the texts of sess-2 and sess-3 differ from sess-1, so each is a
    // conversation of its own.
    Store(store_root).save_session(own_session("sess-2", 2, proj));
    Store(store_root).save_session(own_session("sess-3", 2, proj));
    // Every run in this test holds until "release" exists, which keeps runs overlapping.
    claude_answers(empty_reflection(), true);
    Reply first, second;
    std::thread a([&] { first = reflect(Json{{"session_id", "sess-1"}}); });
    ASSERT_TRUE(wait_for_runs(1));
    // A second request for the same session while its run is held is refused at once, on the main
    // thread.
    Reply same = reflect(Json{{"session_id", "sess-1"}});
    EXPECT_EQ(same.json()["ok"], false);
    EXPECT_EQ(same.json()["refuse"], "A reflection of this session is already being written; wait for it to finish.");

    std::thread b([&] { second = reflect(Json{{"session_id", "sess-2"}}); });
    ASSERT_TRUE(wait_for_runs(2));
    // With sess-1 and sess-2 both held, a third session is refused: at most two run at once.
    Reply third = reflect(Json{{"session_id", "sess-3"}});
    EXPECT_EQ(third.json()["ok"], false);
    EXPECT_EQ(third.json()["refuse"], "Two reflections are already being written; wait for one of them to finish.");
    EXPECT_EQ(runs(), 2u);

    // "release" stays on disk, so the later sess-3 run below does not wait.
    write_text(dir / "release", "");
    a.join();
    b.join();
    EXPECT_EQ(first.json()["ok"], true) << first.body;
    EXPECT_EQ(second.json()["ok"], true) << second.body;
    // Once both runs end, a session refused before can run.
    EXPECT_EQ(reflect(Json{{"session_id", "sess-3"}}).json()["ok"], true);
}

TEST_F(ServedReflect, AFailedRunShowsTheSessionAndNamesTheFailure) {
    struct Case {
        const char* what;
        std::string out;
        int status;
        std::string err;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"not signed in", "", 1, "Invalid API key \u00b7 Please run /login", "auth"},
        {"an answer that is no JSON", "something went wrong", 1, "", "other"},
    };
    for (const Case& c : cases) {
        claude(c.out, c.status, c.err);
        const Reply r = reflect(Json{{"session_id", "sess-1"}});
        ASSERT_EQ(r.status, 200) << c.what;
        Json a = r.json();
        // The request succeeds even though the assistant failed, so the page still gets the
        // session to show.
        EXPECT_EQ(a["ok"], true) << c.what << ": " << r.body;
        EXPECT_EQ(a["elicit_error_kind"], c.kind) << c.what;
        EXPECT_FALSE(a.value("elicit_error", "").empty()) << c.what;
        EXPECT_EQ(a["reflection"]["state"], "none") << c.what;
        EXPECT_EQ(a["turns"].size(), 4u) << c.what;
        std::vector<Json> events = json_lines(store_root + "/memory.jsonl");
        ASSERT_FALSE(events.empty());
        // The failure is logged as the newest event, with the same error text the reply carries.
        EXPECT_EQ(events.back()["event"], "elicit_failed") << c.what;
        EXPECT_EQ(events.back()["error"], a["elicit_error"]) << c.what;
    }
    // Neither failure left findings or a stored reflection.
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(store_root + "/reflections/sess-1.json"));
}

TEST_F(ServedReflect, AnAnswerThatIsNoReflectionIsKeptRawAndShownMalformed) {
    Json out = Json::object();
    out["type"] = "result";
    out["is_error"] = false;
    // Text with no JSON, and no structured_output, so the engine has nothing to read as a
    // reflection.
    out["result"] = "I could not write the JSON today.";
    out["modelUsage"] = Json::parse(R"({"claude-test-model": {}})");
    claude(out.dump());
    Json a = reflect(Json{{"session_id", "sess-1"}}).json();
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["reflection"]["state"], "malformed");
    EXPECT_FALSE(a["reflection"].value("detail", "").empty());
    EXPECT_EQ(a["reflection"]["authored_by"], "claude-test-model");
    // Nothing was examined, because the answer held no findings.
    EXPECT_EQ(a["examined"], 0);
    EXPECT_TRUE(rows().empty());
    Json stored = Json::parse(read_text(store_root + "/reflections/sess-1.json"));
    // The assistant's text is kept as it came, next to a "malformed" entry.
    EXPECT_EQ(stored["raw_text"], "I could not write the JSON today.");
    EXPECT_TRUE(stored.contains("malformed"));
    // The run ends at "elicited": no disposed, realized or compiled event follows a malformed
    // answer.
    EXPECT_EQ(event_kinds_of(store_root).back(), "elicited");

    Json opened = get(served->port(), "/api/session/sess-1").json();
    EXPECT_EQ(opened["reflection"]["state"], "malformed");
}

TEST_F(ServedReflect, InputsForTheAssistantsCommandLineMustHaveTheirShape) {
    // Any request that got through would run and succeed; the run count afterwards shows none did.
    claude_answers(empty_reflection());
    struct Case {
        const char* what;
        Json body;
        int status;
    };
    const std::vector<Case> refused = {
        {"a model that is an option", Json{{"session_id", "sess-1"}, {"model", "--dangerously-skip-permissions"}}, 200},
        {"a model with a blank", Json{{"session_id", "sess-1"}, {"model", "opus; rm -rf /"}}, 200},
        {"a model too long", Json{{"session_id", "sess-1"}, {"model", std::string(129, 'a')}}, 200},
        {"an assistant that does not exist", Json{{"session_id", "sess-1"}, {"via", "sh"}}, 200},
        {"a session that is not stored", Json{{"session_id", "nope"}}, 200},
        {"no session", Json::object(), 400},
    };
    for (const Case& c : refused) {
        const Reply r = reflect(c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.json()["ok"], false) << c.what << ": " << r.body;
    }
    EXPECT_EQ(runs(), 0u);

    // A model name of that shape reaches the command line as one argument after --model.
    const Reply r = reflect(Json{{"session_id", "sess-1"}, {"model", "claude-opus-4@2025/x.1"}, {"timeout", 30}});
    EXPECT_EQ(r.json()["ok"], true) << r.body;
    ASSERT_EQ(runs(), 1u);
    std::string args;
    // There is only one run folder, so the loop reads the args of that run.
    for (const auto& e : fs::directory_iterator(dir / "runs")) args = read_text((e.path() / "args").string());
    // Arguments are one per line, so "--model\n<name>\n" shows the whole name arrived as the
    // single argument right after --model.
    EXPECT_NE(args.find("--model\nclaude-opus-4@2025/x.1\n"), std::string::npos) << args;
}
