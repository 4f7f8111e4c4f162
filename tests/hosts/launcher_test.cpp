// The launcher, end to end: `quarn launcher` writes it in a temporary home, and the script is run
// the way a host runs it, with a 2-second limit so that a launcher running itself shows as a
// failure instead of hanging the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/install_support.hpp"
#include "util/json.hpp"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

// The tests pass this to run_argv as the timeout and then check that r.timed_out is false. A
// launcher that picked itself and kept exec'ing would trip that check instead of passing.
constexpr double NO_LOOP_SECONDS = 2.0;

// Puts a one-line build stamp in the folder above the engine's own. For an engine at
// H/opt/quarn/quarn it writes H/opt/quarn/_internal/quarn/data/build.txt.
void write_stamp(const std::string& engine, const std::string& stamp) {
    write_text(fs::path(engine).parent_path().string() + "/_internal/quarn/data/build.txt", stamp + "\n");
}

// One scenario for the launcher's choice among engines. Each field decides one thing placed in the
// home before the written launcher is run.
struct Choice {
    const char* label;
    std::optional<std::string> written_for_stamp;  // nothing: no stamp file
    // When true, the engine the launcher was written for is removed after the launcher is written
    // and before it runs.
    bool written_for_deleted;
    bool extension;                                // an engine installed by the Cursor extension
    std::optional<std::string> extension_stamp;
    // When false, the extension engine is set to mode 0644, so it can be read but not executed.
    bool extension_executable;
    bool launcher_link;      // a candidate that is a link to the launcher, with the latest stamp
    const char* expect;      // the engine that answers; nullptr: the launcher fails at once
};

// Stamps are compared by the build time after the dash. In the first row 20250102000000 is later
// than 20250101000000, so the extension answers. In the third row "0.2.0-dev" has no build time,
// so the higher version alone does not let the extension win.
const Choice CHOICES[] = {
    {"the later build time wins", "0.1.0-20250101000000", false, true, "0.1.0-20250102000000", true, false, "extension"},
    {"the engine it was written for when that is later", "0.1.0-20250102000000", false, true, "0.1.0-20250101000000", true,
     false, "written-for"},
    {"a stamp without a build time orders nothing", "0.1.0-20250101000000", false, true, "0.2.0-dev", true, false,
     "written-for"},
    {"no stamps: the engine it was written for", std::nullopt, false, true, std::nullopt, true, false, "written-for"},
    {"an engine that is not executable is passed over", "0.1.0-20250101000000", false, true, "0.1.0-20991231000000",
     false, false, "written-for"},
    {"a deleted engine gives way to an installed one", std::nullopt, true, true, "0.1.0-20250101000000", true, false,
     "extension"},
    {"a deleted engine and nothing else fails at once", std::nullopt, true, false, std::nullopt, true, false, nullptr},
    {"a candidate that is the launcher is never run", "0.1.0-20250101000000", false, false, std::nullopt, true, true,
     "written-for"},
};

TEST(LauncherChoice, RunsTheNewestStampedEngineAndNeverItself) {
    for (const Choice& c : CHOICES) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh temporary home, so files left by an earlier case cannot change
        // this case's choice.
        TempDir root;
        const std::string home = root / "home";
        const std::string written_for = home + "/opt/quarn/quarn";
        // A candidate under .cursor/extensions. The launcher must find it when it runs, because it
        // does not exist yet when the launcher is written.
        const std::string extension = home + "/.cursor/extensions/lanternwick.quarn-1.2.0/bin/quarn/quarn";
        const std::string launcher = home + "/.quarn/bin/quarn";
        fs::create_directories(home);
        write_echo_engine(written_for, "written-for");
        if (c.written_for_stamp) write_stamp(written_for, *c.written_for_stamp);
        const Environment env = host_env(home);

        // The launcher is written while written_for is the only engine. Every candidate below is
        // added afterwards, so any choice among them happens at run time.
        const ProcessResult w = run_engine({"launcher", "--engine", written_for}, home, env);
        ASSERT_EQ(w.status, 0) << w.err;

        if (c.extension) {
            write_echo_engine(extension, "extension");
            if (c.extension_stamp) write_stamp(extension, *c.extension_stamp);
            // The extension's stamp is the latest in that row, yet the expected answer is
            // written-for. A stamp alone must not make a non-executable file win.
            if (!c.extension_executable) fs::permissions(extension, fs::perms(0644));
        }
        if (c.launcher_link) {
            // A symlink to the launcher itself, stamped 9.9.9-20991231235959 so it outranks every
            // real engine. Choosing it would make the launcher run itself.
            const std::string link = home + "/.vscode/extensions/lanternwick.quarn-9.9.9/bin/quarn/quarn";
            fs::create_directories(fs::path(link).parent_path());
            fs::create_symlink(launcher, link);
            write_stamp(link, "9.9.9-20991231235959");
        }
        // Deleted only after writing, because writing the launcher refuses an engine path that
        // does not exist (see the LauncherWriting tests).
        if (c.written_for_deleted) fs::remove(written_for);

        const ProcessResult r = run_argv({launcher, "one", "two words"}, home, env, NO_LOOP_SECONDS);
        EXPECT_FALSE(r.timed_out);
        if (c.expect) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The echo engine prints its label followed by its arguments. For the first row the
            // output is "extension one two words".
            EXPECT_EQ(r.out, std::string(c.expect) + " one two words\n");
        } else {
            // With nothing left to run, the launcher must exit non-zero, print nothing on standard
            // output and say why on its error output.
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
        }
    }
}

// A later engine that another user could have put in the searched folders, or could change, is
// never run: the launcher runs the engine it was written for and says why on its error output.
TEST(LauncherChoice, NeverRunsAnEngineOthersCouldChange) {
    struct Open {
        const char* label;
        const char* path;  // relative to the extension's folder (its engine when empty)
        unsigned mode;     // 0: left as written
        bool foreign;      // owned by another user (only root can give a file away)
    };
    // Each case opens one spot to others. Mode 0775 gives the group write access to the engine,
    // and 0777 applies to the folder one above the engine's folder. The foreign cases change the
    // owner instead of the mode.
    const Open cases[] = {
        {"the engine writable by its group", "", 0775, false},
        {"a folder above it writable by others", "..", 0777, false},
        {"the engine owned by another user", "", 0, true},
        {"the extension folder owned by another user", "../../..", 0, true},
    };
    for (const Open& c : cases) {
        SCOPED_TRACE(c.label);
        // GTEST_SKIP ends the whole test, not just this case. The two foreign cases are listed
        // last, so the two mode cases still run without root.
        if (c.foreign && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
        TempDir root;
        const std::string home = root / "home";
        const std::string written_for = home + "/opt/quarn/quarn";
        const std::string extension = home + "/.vscode/extensions/lanternwick.quarn-9.9.9/bin/quarn/quarn";
        fs::create_directories(home);
        write_echo_engine(written_for, "written-for");
        write_stamp(written_for, "0.1.0-20250101000000");
        const Environment env = host_env(home);
        ASSERT_EQ(run_engine({"launcher", "--engine", written_for}, home, env).status, 0);
        write_echo_engine(extension, "planted");
        write_stamp(extension, "9.9.9-20991231235959");
        // An empty path means the engine itself; any other path is resolved from the engine's
        // folder .../lanternwick.quarn-9.9.9/bin/quarn. So ".." gives
        // .../lanternwick.quarn-9.9.9/bin, and "../../.." gives H/.vscode/extensions.
        const std::string target = *c.path ? (fs::path(extension).parent_path() / c.path).lexically_normal().string() : extension;
        if (c.mode) fs::permissions(target, fs::perms(c.mode));
        if (c.foreign) {
            // This only succeeds as root, hence the skip above. It gives the file uid and gid
            // 65534, which differ from the test's own uid 0.
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }

        const ProcessResult r = run_argv({home + "/.quarn/bin/quarn", "x"}, home, env, NO_LOOP_SECONDS);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "written-for x\n");
        // The launcher still exits 0 through the engine it was written for. Its error output must
        // name the passed-over engine after "not running ".
        EXPECT_NE(r.err.find("not running " + extension), std::string::npos) << r.err;
    }
}

TEST(LauncherWriting, RefusesAnEngineThatIsTheLauncherAndKeepsTheFile) {
    TempDir root;
    const std::string home = root / "home";
    const std::string engine = home + "/opt/quarn";
    const std::string launcher = home + "/.quarn/bin/quarn";
    fs::create_directories(home);
    write_echo_engine(engine, "engine");
    const Environment env = host_env(home);
    // A launcher is written first, so each refused rewrite below can be checked against this exact
    // content.
    ASSERT_EQ(run_engine({"launcher", "--engine", engine}, home, env).status, 0);
    const std::string before = read_text(launcher);

    const std::string link = home + "/bin/quarn";
    fs::create_directories(home + "/bin");
    fs::create_symlink(launcher, link);
    // Both the launcher's own path and a symlink to it name the launcher. Each must be refused
    // with status 1, the named path must appear in the error, and the launcher file must stay
    // byte-for-byte unchanged.
    for (const std::string& named : {launcher, link}) {
        SCOPED_TRACE(named);
        const ProcessResult r = run_engine({"launcher", "--engine", named}, home, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_EQ(read_text(launcher), before);
    }
    // An engine path that does not exist is refused the same way, and the old launcher stays in
    // place.
    const ProcessResult missing = run_engine({"launcher", "--engine", home + "/nowhere/quarn"}, home, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(read_text(launcher), before);
}

TEST(LauncherWriting, WithoutAnEngineItRunsThisEngineAndSaysWhatItRuns) {
    TempDir root;
    const std::string home = root / "home";
    const std::string launcher = root / "elsewhere/launcher";
    fs::create_directories(home);
    // QUARN_LAUNCHER sets where the launcher is written, here outside the home. The JSON report
    // then gives that path as both "launcher" and "default".
    const Environment env = host_env(home, {{"QUARN_LAUNCHER", launcher}});
    // With no --engine, the engine the launcher runs is the binary that wrote it, QUARN_BIN.
    const ProcessResult w = run_engine({"launcher"}, home, env);
    ASSERT_EQ(w.status, 0) << w.err;
    Json out = Json::parse(w.out);
    EXPECT_EQ(out["launcher"], launcher);
    EXPECT_EQ(out["default"], launcher);
    EXPECT_EQ(out["runs"], "\"$ENGINE\" \"$@\"");
    EXPECT_EQ(mode_of(launcher), 0755u);
    const std::string script = read_text(launcher);
    // The script pins the engine by the canonical path of QUARN_BIN, on an ENGINE= line of its
    // own.
    EXPECT_NE(script.find("\nENGINE=" + fs::canonical(QUARN_BIN).string() + "\n"), std::string::npos);
    // Ending on exec replaces the shell with the engine, so the exit status and output seen by the
    // caller are the engine's own.
    EXPECT_TRUE(script.ends_with("\nexec \"$ENGINE\" \"$@\"\n")) << script;

    // The launcher runs the engine with its arguments and marks the run as launched.
    const ProcessResult version = run_argv({launcher, "version"}, home, env, 30);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(Json::parse(version.out)["engine_version"], "0.1.0");
}

TEST(LauncherWriting, InvocationsWhileItIsRewrittenNeverFail) {
    TempDir root;
    const std::string home = root / "home";
    const std::string first = home + "/opt/a/quarn";
    const std::string second = home + "/opt/b/quarn";
    const std::string launcher = home + "/.quarn/bin/quarn";
    fs::create_directories(home);
    write_echo_engine(first, "a");
    write_echo_engine(second, "b");
    const Environment env = host_env(home);
    ASSERT_EQ(run_engine({"launcher", "--engine", first}, home, env).status, 0);

    // Rewrites the launcher 20 times, alternating between engines. The pass with i = 0 writes
    // second, so the launcher changes on the very first pass.
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) run_engine({"launcher", "--engine", i % 2 ? first : second}, home, env);
    });
    // 50 runs race the rewrites. Each must find a whole launcher for one engine or the other,
    // never a half-written file.
    std::vector<ProcessResult> results(50);
    std::vector<std::thread> runners;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own slot of results, so no lock is needed. i is captured by
        // value so that each thread keeps its own index.
        runners.emplace_back([&, i] { results[i] = run_argv({launcher, "x"}, home, env, 30); });
    }
    for (std::thread& t : runners) t.join();
    writer.join();
    for (const ProcessResult& r : results) {
        EXPECT_EQ(r.status, 0) << r.err;
        // Which engine answers depends on when the run read the launcher, so either output is
        // accepted.
        EXPECT_TRUE(r.out == "a x\n" || r.out == "b x\n") << r.out;
    }
}

}  // namespace
}  // namespace quarn::testing
