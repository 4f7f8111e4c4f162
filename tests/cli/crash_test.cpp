// Processes killed at the worst moment: rounds of eight engine processes on one store (captures,
// disposals, hook events, MCP submissions, folds of the whole store), some killed with SIGKILL at
// random moments. After every round the store is whole — every JSON file parses, every line of
// every log parses — and the next commands succeed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// The example transcript's session id, used by the hook payload, the MCP submission, dispose and
// show.
const std::string& SESSION_ID = quarn::testing::EXAMPLE_SESSION_ID;
using quarn::testing::example_file;

// Starts the engine with the arguments, standard input from a file (or nothing), output dropped.
pid_t start(const std::vector<std::string>& args, const std::string& input, const std::string& home) {
    // The parent returns at once with the child's pid; only the child goes on to rewire its
    // standard streams and replace itself with the engine.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // An empty input path gives the child /dev/null as standard input.
    const int in = input.empty() ? ::open("/dev/null", O_RDONLY) : ::open(input.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The strings in words must outlive argv, since argv holds pointers into their buffers; the
    // array ends with the nullptr that execve requires.
    std::vector<std::string> words = {QUARN_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string h = "HOME=" + home;
    // The environment is replaced entirely with HOME and PATH, so nothing from the test runner's
    // environment reaches the engine and the store comes only from --store.
    char* envp[] = {const_cast<char*>(h.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
}

// Temporary files are skipped; every other .json file must parse whole and every non-empty line of
// every .jsonl file must parse, with n counting lines for the message.
void expect_whole(const std::string& root, int round) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string p = entry.path().string();
        if (p.ends_with(".tmp")) continue;  // a killed writer's; never read, swept when an hour old
        if (p.ends_with(".json")) {
            EXPECT_TRUE(try_parse_json(read_text(p)).has_value()) << "round " << round << ": " << p;
        } else if (p.ends_with(".jsonl")) {
            const std::string text = read_text(p);
            std::size_t pos = 0, n = 0;
            while (pos < text.size()) {
                std::size_t nl = text.find('\n', pos);
                // A final line with no newline is still checked, so a torn last append would fail
                // here.
                const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                if (!line.empty()) {
                    EXPECT_TRUE(try_parse_json(line).has_value()) << "round " << round << ": " << p << " line " << n;
                }
                ++n;
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
        }
    }
}

}  // namespace

TEST(CrashSafety, KilledProcessesLeaveAWholeStore) {
    TempDir dir;
    const std::string store = dir / "store";
    const std::string home = dir / "home";
    std::filesystem::create_directories(home);
    const std::string transcript = dir / "t.jsonl";
    // Captures read a private copy of the example transcript inside the temporary directory.
    write_text(transcript, read_text(example_file("tally-session.jsonl")));
    const std::string reflection = read_text(example_file("tally-reflection.json"));
    write_text(dir / "reflection.json", reflection);
    // The hook's standard input is a UserPromptSubmit payload naming the session and the
    // transcript.
    write_text(dir / "prompt.json", json_compact_line(Json{{"hook_event_name", "UserPromptSubmit"},
                                                           {"session_id", SESSION_ID},
                                                           {"transcript_path", transcript}}));
    // The MCP input is two JSON-RPC requests, one per line: initialize, then a tools/call that
    // submits the reflection.
    write_text(dir / "mcp.jsonl",
               json_compact_line(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}}) +
                   "\n" +
                   json_compact_line(Json{{"jsonrpc", "2.0"},
                                          {"id", 2},
                                          {"method", "tools/call"},
                                          {"params",
                                           {{"name", "quarn_submit_reflection"},
                                            {"arguments", {{"session_id", SESSION_ID}, {"reflection", reflection}}}}}}) +
                   "\n");
    // One capture before the rounds makes the session exist, so dispose, show and the hook have
    // something to act on.
    ASSERT_EQ(run_quarn({"--store", store, "capture", transcript}, dir.path(), {{"HOME", home}}).status, 0);

    // The fixed seed makes the kills and delays the same on every run.
    std::mt19937 random(20261216);
    const std::vector<std::pair<std::vector<std::string>, std::string>> kinds = {
        {{"--store", store, "capture", transcript}, ""},
        {{"--store", store, "dispose", SESSION_ID, "--reflection", dir / "reflection.json"}, ""},
        {{"--store", store, "hook"}, dir / "prompt.json"},
        {{"--store", store, "mcp"}, dir / "mcp.jsonl"},
        {{"--store", store, "realize"}, ""},
        {{"--store", store, "compile", "--workspace", dir / "project", "--host", "claude_code"}, ""},
    };
    std::filesystem::create_directories(dir / "project");
    for (int round = 0; round < 6; ++round) {
        std::vector<pid_t> pids;
        for (int k = 0; k < 8; ++k) {
            // Six kinds across eight processes: (round + k) % 6 gives kinds 0 to 5, then 0 and 1
            // again in round 0, so a different pair runs twice in each round.
            const auto& [args, input] = kinds[(round + k) % kinds.size()];
            pids.push_back(start(args, input, home));
        }
        for (pid_t pid : pids) {
            // About half the processes are killed, each after its own delay of under 30 ms; the
            // delays add up, so later ones are killed later, and the rest run to the end.
            if (random() % 2 == 0) {
                ::usleep(static_cast<useconds_t>(random() % 30000));
                ::kill(pid, SIGKILL);
            }
        }
        // Every child is reaped whether it was killed or exited; its status is not checked, since
        // a killed process cannot succeed.
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        // The store is checked only once all eight processes are gone.
        expect_whole(store, round);
        // The next commands succeed on what was left.
        const auto shown = run_quarn({"--store", store, "show", SESSION_ID}, dir.path(), {{"HOME", home}});
        EXPECT_EQ(shown.status, 0) << "round " << round << ": " << shown.err;
        // Dispose must still succeed on whatever the round left behind.
        const auto disposed =
            run_quarn({"--store", store, "dispose", SESSION_ID, "--reflection", dir / "reflection.json"}, dir.path(),
                      {{"HOME", home}});
        EXPECT_EQ(disposed.status, 0) << "round " << round << ": " << disposed.err;
    }
}
