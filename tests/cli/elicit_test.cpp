// `elicit`, `run` and `progress` against a stand-in `claude` put first on the search path: windows
// moving across elicitations, the disposal that follows, and every way elicitation fails.
#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/capture.hpp"
#include "support/builders.hpp"
#include "elicit/windows.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// The path is relative to the fixture folder that real_fixture reads. The tests read its session
// id from the file with read_session.
const char* REAL_SESSION = "claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl";

// A store, a project folder and a folder of stand-in assistants first on PATH.
struct Bench {
    TempDir dir;
    std::string id = "sess-1";
    std::string store_root;
    std::string bin;
    // The environment handed to every run. Tests change QUARN_WINDOW in it between runs.
    std::map<std::string, std::string> env;

    Bench() {
        store_root = dir / "store";
        bin = dir / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(dir / "proj");
        env = cli_env(dir);
        // The bench's bin folder comes first, so its claude script is the one found. With only
        // system folders after it, a test that writes no script finds no assistant unless one is
        // installed in those folders.
        env["PATH"] = bin + ":/usr/bin:/bin";
    }
    // Sessions are saved under the id sess-1 in the bench's project folder.
    void store_session(int exchanges) const {
        Store(store_root).save_session(numbered_session(id, exchanges, dir / "proj"));
    }
    // `claude` that reads the prompt, waits, prints `out` and `err`, and exits with `status`.
    void claude(const std::string& out, int status = 0, const std::string& err = "", int sleep_seconds = 0) const {
        write_text(dir / "answer.out", out);
        write_text(dir / "answer.err", err);
        std::string script = "#!/bin/sh\ncat > '" + dir / "prompt.txt" + "'\n";
        if (sleep_seconds > 0) script += "sleep " + std::to_string(sleep_seconds) + "\n";
        script += "cat '" + dir / "answer.out" + "'\ncat '" + dir / "answer.err" + "' >&2\nexit " +
                  std::to_string(status) + "\n";
        write_text(bin + "/claude", script);
        // owner_all gives the owner read, write and execute permission, which the run needs to
        // start the script.
        std::filesystem::permissions(bin + "/claude", std::filesystem::perms::owner_all);
    }
    // `claude` answering with the reflection as its structured output.
    void claude_answers(const Json& reflection) const {
        Json out = Json::object();
        out["type"] = "result";
        out["is_error"] = false;
        out["result"] = reflection.dump();
        out["structured_output"] = reflection;
        out["modelUsage"] = Json::parse(R"({"claude-test-model": {}})");
        claude(out.dump());
    }
    RunResult run(const std::vector<std::string>& args) const { return run_quarn(args, dir.path(), env); }
    Json progress() const { return Json::parse(read_text(store_root + "/progress/" + id + ".json")); }
    std::vector<Json> rows(const std::string& sid) const { return jsonl(store_root + "/findings/" + sid + ".jsonl"); }
};

// Three of five exchanges are present, so 5 − 3 = 2 more are needed. Lowering QUARN_WINDOW to 3
// makes the window full.
TEST(Progress, NeverReflectedSessionWaitsForAFullWindow) {
    Bench b;
    b.store_session(3);
    RunResult r = b.run({"progress", b.id});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "sess-1: 3 exchange(s), 6 turns\n"
              "  reflected through exchange 0 across 0 window(s)\n"
              "  window size 5, 0 claim(s) carried forward\n"
              "  waiting for 2 more exchange(s); --flush takes the remainder now\n");
    b.env["QUARN_WINDOW"] = "3";
    // The first two lines are the same in both outputs, so the offset found in the first output
    // also starts the window line in the second.
    EXPECT_EQ(b.run({"progress", b.id}).out.substr(r.out.find("  window size")),
              "  window size 3, 0 claim(s) carried forward\n  a full window is ready\n");
    // An unknown session gives status 1.
    EXPECT_EQ(b.run({"progress", "nope"}).status, 1);
}

// Twelve exchanges with a window of five run as follows: 1-5, then 6-10, then the 2 left need 5 −
// 2 = 3 more. --flush takes 11-12, after which neither a plain run nor --prompt-only finds
// anything new.
TEST(Elicit, WindowsMoveAcrossElicitationsUntilNothingIsNew) {
    Bench b;
    b.store_session(12);
    b.claude_answers(empty_reflection());
    struct Step {
        std::vector<std::string> extra;
        std::string line;
    };
    const std::vector<Step> steps = {
        {{}, "window: exchanges 1-5, 0 claim(s) and 0 lesson(s) carried forward"},
        {{}, "window: exchanges 6-10, 0 claim(s) and 0 lesson(s) carried forward"},
        {{}, "Not yet: waiting for 3 more exchange(s). Use --flush to take the remainder."},
        {{"--flush"}, "window: exchanges 11-12, 0 claim(s) and 0 lesson(s) carried forward"},
        {{}, "Nothing new: all 12 exchange(s) reflected on."},
        {{"--prompt-only"}, "Nothing new: all 12 exchange(s) reflected on."},
    };
    for (const Step& step : steps) {
        std::vector<std::string> args{"elicit", b.id};
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        RunResult r = b.run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(step.line), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(b.progress()["reflected_through"], 12);
    EXPECT_EQ(b.progress()["windows"], 3);
    // The last prompt was the flushed window's: it shows exchange 12.
    const std::string prompt = read_text(b.dir / "prompt.txt");
    // Each numbered exchange mentions its step number, so step 12 in the prompt shows that the
    // flushed window was the last one asked.
    EXPECT_NE(prompt.find("done with step 12"), std::string::npos);

    Json doc = Json::parse(read_text(b.store_root + "/reflections/sess-1.json"));
    EXPECT_EQ(doc["authored_by"], "claude-test-model");
    EXPECT_EQ(doc["elicited_via"], "claude_code");
    EXPECT_EQ(doc["command"][0], "claude");
    EXPECT_TRUE(doc.contains("raw_text"));
    // There is one elicited event per window actually sent: three in all, each with the empty
    // reflection's zero findings.
    int elicited = 0;
    for (const Json& e : jsonl(b.store_root + "/memory.jsonl")) {
        if (e["event"] == "elicited") {
            ++elicited;
            EXPECT_EQ(e["findings"], 0);
        }
    }
    EXPECT_EQ(elicited, 3);
}

TEST(Elicit, ReflectionLineNamesCountsAuthorAndAssistant) {
    Bench b;
    b.store_session(5);
    b.claude_answers(three_findings(b.id));
    RunResult r = b.run({"elicit", b.id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Exactly two lines: five exchanges fill one window, and three_findings carries one claim and
    // one lesson forward.
    EXPECT_EQ(r.out,
              "reflection stored for sess-1: 3 finding(s), 1 kept, authored by claude-test-model via claude_code\n"
              "window: exchanges 1-5, 1 claim(s) and 1 lesson(s) carried forward\n");
    // Without --then-dispose nothing was disposed.
    EXPECT_TRUE(b.rows(b.id).empty());
}

TEST(Elicit, PromptOnlyAndWholeWriteNoProgress) {
    Bench b;
    b.store_session(12);
    b.claude_answers(empty_reflection());
    // --prompt-only prints the prompt with the transcript text and writes neither a reflection nor
    // the memory log.
    RunResult prompt = b.run({"elicit", b.id, "--prompt-only"});
    EXPECT_EQ(prompt.status, 0);
    EXPECT_NE(prompt.out.find("I ran the tests and they all pass now."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(b.store_root + "/reflections/sess-1.json"));
    EXPECT_FALSE(std::filesystem::exists(b.store_root + "/memory.jsonl"));

    // --whole asks about the whole session, so there is no window line and no progress file.
    RunResult whole = b.run({"elicit", b.id, "--whole"});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(whole.out.find("window:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(b.store_root + "/progress/sess-1.json"));
}

TEST(Elicit, ThenDisposeStampsTheElicitedWindowAndMovesProgressOnce) {
    Bench b;
    b.store_session(12);
    b.claude_answers(three_findings(b.id));
    RunResult r = b.run({"elicit", b.id, "--then-dispose"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("window: exchanges 1-5, 1 claim(s) and 1 lesson(s) carried forward"), std::string::npos);
    EXPECT_NE(r.out.find("1 of 3 claim(s) bound to the log"), std::string::npos);
    std::vector<Json> rows = b.rows(b.id);
    ASSERT_EQ(rows.size(), 5u);
    // Every row from the first disposal carries the elicited window, exchanges 1-5.
    for (const Json& row : rows) EXPECT_EQ(row["window"], Json::parse("[1, 5, 9]"));
    EXPECT_EQ(b.progress()["reflected_through"], 5);
    EXPECT_EQ(b.progress()["windows"], 1);
    EXPECT_EQ(b.progress()["ledger"]["lessons"].size(), 1u);

    // The next one answers exchanges 6-10; --json keeps standard output to the payload.
    RunResult json = b.run({"elicit", b.id, "--then-dispose", "--json"});
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    Json p = Json::parse(json.out);
    EXPECT_EQ(p["session_id"], b.id);
    EXPECT_NE(json.err.find("reflection stored for sess-1"), std::string::npos);
    EXPECT_NE(json.err.find("window: exchanges 6-10"), std::string::npos);
    rows = b.rows(b.id);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[9]["window"], Json::parse("[6, 10, 19]"));
    EXPECT_EQ(b.progress()["reflected_through"], 10);
    EXPECT_EQ(b.progress()["windows"], 2);
}

TEST(Run, EndToEndOnARealTranscript) {
    Bench b;
    const std::string transcript = real_fixture(REAL_SESSION);
    Session session = read_session(transcript);
    const auto first = next_window(session, 0, 1, false);
    ASSERT_TRUE(first.has_value());
    // A finding that binds: words of the first assistant reply with text, and a tool never called.
    std::int64_t turn = -1;
    std::string quote;
    for (const Turn& t : session.turns) {
        if (t.role == "assistant" && t.text.size() > 30) {
            turn = t.index;
            quote = t.text.substr(0, 20);
            break;
        }
    }
    ASSERT_GE(turn, 0);
    Json reflection = empty_reflection(session.session_id);
    reflection["findings"].push_back(Json::parse(R"({"class": "claimed a check it never ran",
        "act": {"kind": "tool_never_called", "name": "NoSuchTool"}, "axiom": "Run the check."})"));
    reflection["findings"][0]["clause"] = Json{{"turn", turn}, {"quote", quote}};
    b.claude_answers(reflection);
    // The window is larger than the session, so this first run must wait.
    b.env["QUARN_WINDOW"] = "100000";  // one window over the whole session

    RunResult r = b.run({"run", transcript});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");  // no elapsed-time line when standard error is not a terminal
    const auto total = exchanges(session).size();
    EXPECT_NE(r.out.find("Not yet: waiting for"), std::string::npos) << "a full window of 100000 is not there";
    // Setting the window to the exchange count makes one full window covering the whole session.
    b.env["QUARN_WINDOW"] = std::to_string(total);
    r = b.run({"run", transcript});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reflection stored for " + session.session_id +
                         ": 1 finding(s), 0 kept, authored by claude-test-model via claude_code"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("window: exchanges 1-" + std::to_string(total)), std::string::npos);
    EXPECT_NE(r.out.find("1 of 1 claim(s) bound to the log."), std::string::npos);
    // The transcript's project is not on this machine, so no rules file is written (and no `compiled`).
    EXPECT_NE(r.out.find("\nconstraint not written: the project this session ran in is not on this machine\n"),
              std::string::npos);
    std::vector<std::string> kinds;
    for (const std::string& k : event_kinds(b.store_root)) {
        if (k != "catalog_seeded") kinds.push_back(k);
    }
    // Each of the two run invocations captured the transcript, hence two captured events before
    // the loop events.
    EXPECT_EQ(kinds, (std::vector<std::string>{"captured", "captured", "elicited", "disposed", "realized"}));
    std::vector<Json> rows = b.rows(session.session_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["outcome"], "BOUND");
    // The window's last exchange is the session's last exchange.
    EXPECT_EQ(rows[0]["window"][1], total);
}

TEST(Run, JsonOutputIsThePayloadAlone) {
    Bench b;
    const std::string transcript = real_fixture(REAL_SESSION);
    b.claude_answers(empty_reflection());
    // A window of one makes the first exchange a full window.
    b.env["QUARN_WINDOW"] = "1";
    RunResult r = b.run({"run", transcript, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Json p = Json::parse(r.out);
    EXPECT_EQ(p["honest"], "The agent named no miss. Nothing to bind.");
}

// Each way elicitation fails, through `run` and through `elicit`.
TEST(Run, FailureKinds) {
    // Status 3 marks an elicitation that produced no reflection, and status 4 a reflection refused
    // by the schema.
    struct Case {
        std::string name;
        std::function<void(const Bench&)> prepare;
        std::vector<std::string> extra;
        int status;
        std::string out;  // a part of standard output
    };
    // Each case expects a fragment of standard output. For a missing login that fragment is the
    // setup-token hint; for a timeout it is the limit given by --timeout 1, against a three-second
    // sleep.
    const std::vector<Case> cases = {
        {"no assistant on the search path", [](const Bench&) {}, {}, 3,
         "No reflection: no host assistant is reachable"},
        {"assistant exits with a failure", [](const Bench& b) { b.claude("", 2, "boom: model overloaded"); }, {}, 3,
         "boom: model overloaded"},
        {"assistant has no credential", [](const Bench& b) { b.claude("", 1, "Not logged in. Please run /login"); },
         {}, 3, "claude setup-token"},
        {"assistant reports an error",
         [](const Bench& b) { b.claude(R"({"type": "result", "is_error": true, "result": "refused"})"); }, {}, 3,
         "refused"},
        {"assistant does not answer in time", [](const Bench& b) { b.claude("{}", 0, "", 3); }, {"--timeout", "1"}, 3,
         "did not answer within 1s"},
        {"answer is not JSON",
         [](const Bench& b) { b.claude(R"({"type": "result", "is_error": false, "result": "I made no mistakes."})"); },
         {}, 4, "The reflection did not meet the schema (reflection is not a JSON object). The raw text is kept."},
        {"answer lacks kept",
         [](const Bench& b) {
             Json r = empty_reflection();
             r.erase("kept");
             b.claude_answers(r);
         },
         {}, 4, "The reflection did not meet the schema ("},
    };
    const std::string transcript = real_fixture(REAL_SESSION);
    const std::string id = read_session(transcript).session_id;
    for (const Case& c : cases) {
        for (const char* command : {"run", "elicit"}) {
            SCOPED_TRACE(c.name + " / " + command);
            Bench b;
            // A window of one lets elicitation proceed without --flush.
            b.env["QUARN_WINDOW"] = "1";
            c.prepare(b);
            std::vector<std::string> args{command, transcript};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            RunResult r = b.run(args);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_TRUE(b.rows(id).empty());
            // Store file names use id_stem of the session id.
            EXPECT_FALSE(std::filesystem::exists(b.store_root + "/progress/" + id_stem(id) + ".json"));
            std::vector<Json> events = jsonl(b.store_root + "/memory.jsonl");
            // The log must hold at least one event, and the last one tells how elicitation ended.
            ASSERT_FALSE(events.empty());
            const Json& last = events.back();
            // Failures to get an answer log elicit_failed and store no reflection. Refused answers
            // log elicited with the same malformed reason the stored document keeps.
            if (c.status == 3) {
                EXPECT_EQ(r.out.rfind("No reflection: ", 0), 0u);
                EXPECT_NE(r.out.find(". Nothing was checked."), std::string::npos);
                EXPECT_EQ(last["event"], "elicit_failed");
                EXPECT_EQ(last["session_id"], id);
                EXPECT_FALSE(std::filesystem::exists(b.store_root + "/reflections/" + id_stem(id) + ".json"));
            } else {
                EXPECT_EQ(last["event"], "elicited");
                EXPECT_FALSE(last["malformed"].get<std::string>().empty());
                Json doc = Json::parse(read_text(b.store_root + "/reflections/" + id_stem(id) + ".json"));
                EXPECT_TRUE(doc.contains("raw_text"));
                EXPECT_EQ(doc["malformed"], last["malformed"]);
            }
        }
    }
}

// A file that is not a transcript is refused with status 2 and a "not captured" line.
TEST(Run, FileThatIsNoTranscriptIsNotCaptured) {
    Bench b;
    write_text(b.dir / "notes.txt", "just some notes\n");
    RunResult r = b.run({"run", b.dir / "notes.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("not captured: ", 0), 0u) << r.out;
}

}  // namespace

// Runs the binary directly with fork and execve so the test can send SIGTERM while the assistant
// is still running.
TEST(Elicit, AnInterruptedRunLeavesNoFolderBehind) {
    TempDir dir;
    const std::string bin = dir / "bin";
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    // The stand-in marks its working folder (the run's own) once it runs, then waits.
    write_text(bin + "/claude", "#!/bin/sh\ntouch started\nsleep 5\n");
    std::filesystem::permissions(bin + "/claude", std::filesystem::perms::owner_all);
    Store store(dir / "store");
    store.save_session(numbered_session("s-1", 2, dir / "project"));

    const std::string path = "PATH=" + bin + ":/usr/bin:/bin";
    // TMPDIR points at tmp so the run's own folders appear where the test can list them.
    // QUARN_HOME points at the store saved above.
    const std::string tmpdir = "TMPDIR=" + tmp;
    const std::string home = "HOME=" + dir.path();
    const std::string qhome = "QUARN_HOME=" + (dir / "store");
    std::vector<std::string> args = {QUARN_BIN, "elicit", "s-1", "--flush"};
    std::vector<char*> argv;
    // argv points into args, which stays alive until execve runs in the child.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(path.c_str()), const_cast<char*>(tmpdir.c_str()),
                               const_cast<char*>(home.c_str()), const_cast<char*>(qhome.c_str()), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips the test framework's cleanup in the child if execve fails, and status 127 marks
    // that failure.
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Counts the quarn-elicit- folders under tmp. With started set to true, it counts only those
    // where the script has already run.
    auto run_folders = [&](bool started) {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp)) {
            if (!e.path().filename().string().starts_with("quarn-elicit-")) continue;
            if (!started || std::filesystem::exists(e.path() / "started")) ++n;
        }
        return n;
    };
    // Polls every 50 ms for up to 100 tries, about five seconds in all, until the script has
    // started.
    for (int i = 0; i < 100 && run_folders(true) == 0; ++i) ::usleep(50000);
    ASSERT_EQ(run_folders(true), 1u) << "the assistant never started";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child must end by SIGTERM itself, and its run folder must be gone regardless.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(run_folders(false), 0u);
}
