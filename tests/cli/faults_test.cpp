// A full disk and a failing device, injected with a preloaded library: every command that writes
// leaves the previous file in place, says in a sentence what could not be written, and ends with
// a status other than 0 — except a hook, which ends with 0 and writes the failure to its log.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::RunResult;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

const std::string& SESSION_ID = quarn::testing::EXAMPLE_SESSION_ID;
using quarn::testing::example_file;

struct World {
    TempDir dir;
    std::string store = dir / "store";
    std::string home = dir / "home";
    std::string project = dir / "project";
    std::string transcript = dir / "t.jsonl";
    World() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(project);
        // The store first holds the session as it stood a few records earlier.
        const std::string whole = read_text(example_file("tally-session.jsonl"));
        std::size_t cut = 0;
        for (int k = 0; k < 6; ++k) cut = whole.find('\n', cut) + 1;
        write_text(transcript, whole.substr(0, cut));
        EXPECT_EQ(run({"capture", transcript}).status, 0);
        write_text(transcript, whole);
        write_text(project + "/CLAUDE.md", "# notes\n");
    }
    RunResult run(const std::vector<std::string>& args, const std::string& fault = "", const std::string& under = "",
                  const std::string& input = "") const {
        std::vector<std::string> argv = {"--store", store};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = {{"HOME", home}};
        if (!fault.empty()) {
            env["LD_PRELOAD"] = QUARN_FAULTS_LIB;
            env["QUARN_FAULT"] = fault;
            env["QUARN_FAULT_PATH"] = under;
        }
        return run_quarn(argv, dir.path(), env, input);
    }
};

std::map<std::string, std::string> files_of(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().filename() != "hooks.log" && e.path().filename() != ".lock") {
            out[e.path().string()] = read_text(e.path().string());
        }
    }
    return out;
}

}  // namespace

TEST(DiskFull, WritingCommandsKeepThePreviousFileAndSaySo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* fault;
        const char* under;         // relative to the world's folder
        const char* kept;          // the file that must stand as before
    };
    const Case cases[] = {
        {"capture, disk full", {"capture", "t.jsonl"}, "write:ENOSPC:1000", "store/sessions", "store/sessions"},
        {"capture, rename fails", {"capture", "t.jsonl"}, "rename:EIO:0", "store/sessions", "store/sessions"},
        {"dispose, disk full at the rows", {"dispose", SESSION_ID, "--reflection", ""}, "write:ENOSPC:0", "store/findings",
         "store"},
        {"compile, rules file not replaced", {"compile", "--workspace", "project", "--host", "claude_code"},
         "rename:EIO:0", "project", "project"},
    };
    for (const Case& c : cases) {
        World w;
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a == "t.jsonl") a = w.transcript;
            if (a == "project") a = w.project;
            if (a.empty()) a = example_file("tally-reflection.json");
        }
        const std::string kept = w.dir / c.kept;
        const auto before = files_of(kept);
        const RunResult r = w.run(args, c.fault, w.dir / c.under);
        EXPECT_NE(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("quarn: could not"), std::string::npos) << c.name << ": " << r.err;
        const auto after = files_of(kept);
        if (std::string(c.kept) == "store") {
            // Nothing of the disposal is half there: the findings file, if any, holds whole lines.
            for (const auto& [path, text] : after) {
                if (path.ends_with(".jsonl") && !text.empty()) {
                    EXPECT_TRUE(text.back() == '\n' || text.find('\n') == std::string::npos) << c.name << ": " << path;
                }
            }
        } else {
            EXPECT_EQ(after, before) << c.name;
        }
        // No temporary file is left behind, and the next command on the same store works.
        for (const auto& [path, text] : after) EXPECT_FALSE(path.ends_with(".tmp")) << c.name << ": " << path;
        EXPECT_EQ(w.run({"show", SESSION_ID}).status, 0) << c.name;
    }
}

TEST(DiskFull, AHookEndsWithZeroAndLogsIt) {
    World w;
    const auto before = files_of(w.store + "/sessions");
    const std::string payload = json_compact_line(
        Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", SESSION_ID}, {"transcript_path", w.transcript}});
    const RunResult r = w.run({"hook"}, "write:ENOSPC:0", w.store + "/sessions", payload);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_of(w.store + "/sessions"), before);
    EXPECT_NE(read_text(w.store + "/hooks.log").find("No space left on device"), std::string::npos);
}
