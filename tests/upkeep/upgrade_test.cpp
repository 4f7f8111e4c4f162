// Engine self-upgrade: which installed engines count and which one is newer; what a candidate must
// answer before the process becomes it; the watch refusing a bad candidate once and for all; and,
// against copies of the built engine, `quarn serve` becoming a later one on the same port, keeping
// on serving past bad ones, and not replacing itself again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "support/test_support.hpp"
#include "upkeep/upgrade.hpp"
#include "upkeep_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::Background;
using quarn::testing::copy_engine;
using quarn::testing::eventually;
using quarn::testing::lines_in;
using quarn::testing::TempDir;
using quarn::testing::write_counting_failure;
using quarn::testing::write_program;
using quarn::testing::write_stamp;
using quarn::testing::write_text;

namespace {

// A candidate that answers `version` as an installed engine with that stamp would.
std::string answering(const std::string& build) {
    // The build is printed inside a one-line JSON object, so
    // answering("frozen-0.2.0-20250301000000") yields a script that prints {"build":
    // "frozen-0.2.0-20250301000000"}.
    return "#!/bin/sh\nprintf '{\"build\": \"%s\"}\\n' '" + build + "'\n";
}

}  // namespace

// The time part of a stamp is exactly 14 digits that directly follow a hyphen and end the stamp
// once surrounding whitespace is trimmed. Whatever precedes the hyphen does not matter, as
// "nightly-rc-" shows. Any other shape yields an empty string.
TEST(Upgrade, TheTimePartOfAStamp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.1.0-20250131090500", "20250131090500"},
        {"  0.1.0-20250131090500 \n", "20250131090500"},
        {"nightly-rc-20250131090500", "20250131090500"},
        {"20250131090500", ""},            // no hyphen before it
        {"0.1.0-2025013109050", ""},       // 13 digits
        {"0.1.0-120250131090500", ""},     // 15 digits after the hyphen
        {"0.1.0-20250131090500x", ""},     // something after it
        {"0.1.0-2025-01-31", ""},
        {"", ""},
    };
    // The stamp is streamed into the failure message so a failing case names itself.
    for (const auto& [stamp, time] : cases) EXPECT_EQ(upkeep::stamp_time(stamp), time) << stamp;
}

// Only executable, stamped engines whose stamp has a time count. Each file is listed once by its
// resolved path, and the latest time comes first.
TEST(Upgrade, InstalledEnginesAndTheNewerOne) {
    TempDir home;
    const std::string a = home / ".cursor/extensions/lanternwick.quarn-0.1.0/bin/quarn/quarn";
    const std::string b = home / ".vscode/extensions/lanternwick.quarn-0.3.0/bin/quarn/quarn";
    const std::string link = home / ".claude/plugins/cache/market/quarn/0.3.0/bin/quarn/quarn";
    const std::string unstamped = home / ".copilot/installed-plugins/x/quarn/bin/quarn/quarn";
    const std::string untimed = home / ".copilot/installed-plugins/x/y/quarn/bin/quarn/quarn";
    // Its 0.9.0 time is the latest, so it would head the list if it counted; chmod 0644 removes
    // its execute bits, and the size check shows it is skipped.
    const std::string not_executable = home / ".vscode-insiders/extensions/lanternwick.quarn-0.9.0/bin/quarn/quarn";
    write_program(a, "#!/bin/sh\n", "0.1.0-20250101000000");
    write_program(b, "#!/bin/sh\n", "0.3.0-20250301000000");
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    // The link resolves to b, so the scan must not report that file a second time.
    std::filesystem::create_symlink(b, link);
    write_program(unstamped, "#!/bin/sh\n");
    write_program(untimed, "#!/bin/sh\n", "nightly");
    write_program(not_executable, "#!/bin/sh\n", "0.9.0-20251201000000");
    ::chmod(not_executable.c_str(), 0644);

    std::vector<upkeep::InstalledEngine> found = upkeep::installed_engines(home.path());
    ASSERT_EQ(found.size(), 2u);  // the link is the same file as b
    EXPECT_EQ(found[0].path, resolve_path(b));
    EXPECT_EQ(found[0].stamp, "0.3.0-20250301000000");
    // The comparisons use resolve_path because found paths are reported after resolving.
    EXPECT_EQ(found[1].path, resolve_path(a));

    struct Case {
        std::string own_stamp;
        std::string running;
        std::optional<std::string> newer;
    };
    // Case one: own time 20250101000000, and b's 20250301000000 is later, so b is offered. Case
    // three runs through the link, which resolves to b, so b is excluded even though it is later.
    // That leaves a, whose 20250101000000 beats own 20240101000000.
    const std::vector<Case> cases = {
        {"0.1.0-20250101000000", a, resolve_path(b)},
        {"0.1.0-20250301000000", "/elsewhere/quarn", std::nullopt},  // an equal time is not newer
        {"0.1.0-20240101000000", link, resolve_path(a)},            // its own file, by any name, is not
        {"", "/elsewhere/quarn", std::nullopt},                      // a development build never is
        {"nightly", "/elsewhere/quarn", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own_stamp + " at " + c.running);
        std::optional<upkeep::InstalledEngine> newer = upkeep::newer_engine(home.path(), c.own_stamp, c.running);
        // Presence is asserted first so the dereference below never touches an empty optional.
        ASSERT_EQ(newer.has_value(), c.newer.has_value());
        if (newer) {
            EXPECT_EQ(newer->path, *c.newer);
        }
    }
}

// Engines another user could have placed or could change are never candidates, and each is named
// with the reason.
TEST(Upgrade, EnginesOpenToOthersAreNotCandidates) {
    // Three kinds of refusal are set up here: a file writable by its group, a folder above a file
    // writable by others, and, when running as root, a file owned by another uid.
    TempDir home;
    const std::string mine = home / ".cursor/extensions/lanternwick.quarn-0.1.0/bin/quarn/quarn";
    const std::string group = home / ".vscode/extensions/lanternwick.quarn-0.3.0/bin/quarn/quarn";
    const std::string folder = home / ".vscode-insiders/extensions/lanternwick.quarn-0.4.0/bin/quarn/quarn";
    write_program(mine, "#!/bin/sh\n", "0.1.0-20250101000000");
    write_program(group, "#!/bin/sh\n", "0.3.0-20250301000000");
    write_program(folder, "#!/bin/sh\n", "0.4.0-20250401000000");
    ::chmod(group.c_str(), 0775);
    ::chmod((home / ".vscode-insiders/extensions").c_str(), 0777);
    std::vector<std::string> foreign;
    // Changing a file's owner needs root, so the foreign case exists only then and is counted
    // through foreign.size().
    if (::geteuid() == 0) {
        const std::string theirs = home / ".claude/plugins/cache/m/quarn/0.9.0/bin/quarn/quarn";
        write_program(theirs, "#!/bin/sh\n", "0.9.0-20251201000000");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        foreign.push_back(theirs);
    }
    std::vector<std::string> refused;
    // The optional second argument collects one reason line per refused engine.
    const std::vector<upkeep::InstalledEngine> found = upkeep::installed_engines(home.path(), &refused);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, resolve_path(mine));
    // newer_engine applies the same refusals. The 0.3.0 and 0.4.0 engines are later than mine but
    // are not offered.
    EXPECT_FALSE(upkeep::newer_engine(home.path(), "0.1.0-20250101000000", "/elsewhere/quarn"));
    ASSERT_EQ(refused.size(), 2u + foreign.size());
    // The reasons are joined into one text so each expected phrase can be found whatever order
    // they come in.
    const std::string all = [&] {
        std::string t;
        for (const std::string& r : refused) t += r + "\n";
        return t;
    }();
    EXPECT_NE(all.find("is writable by its group"), std::string::npos) << all;
    EXPECT_NE(all.find("extensions is writable by others"), std::string::npos) << all;
    if (!foreign.empty()) {
        EXPECT_NE(all.find("belongs to another user (uid 65534)"), std::string::npos) << all;
    }
}

// An accepted candidate must exit with status 0 and print a version object whose build is
// "frozen-" followed by its own stamp. Otherwise the check returns a reason naming what went
// wrong.
TEST(Upgrade, WhatACandidateMustAnswer) {
    TempDir tmp;
    const std::string stamp = "0.2.0-20250301000000";
    struct Case {
        std::string name;
        std::string program;  // empty: a truncated copy of the built engine
        bool accepted;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the right build", answering("frozen-" + stamp), true, ""},
        {"another build", answering("frozen-0.1.0-20240101000000"), false, "reports the build frozen-0.1.0-20240101000000"},
        {"a failing run", "#!/bin/sh\necho '{\"build\": \"frozen-" + stamp + "\"}'\nexit 1\n", false, "status 1"},
        {"no version object", "#!/bin/sh\necho hello\n", false, "no version object"},
        {"a run that does not end", "#!/bin/sh\nsleep 30\n", false, "did not answer"},
        {"a truncated engine", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / (c.name + "/quarn");
        if (c.program.empty()) {
            std::string engine = quarn::testing::read_text(QUARN_BIN);
            // Cut inside its code (the end of a build with debug information may run without its
            // tail, so the cut is made early).
            write_program(path, engine.substr(0, 65536), stamp);
        } else {
            write_program(path, c.program, stamp);
        }
        // An empty result means accepted. A non-empty result is the reason for refusal.
        const std::string why = upkeep::check_candidate({stamp, path}, 2);
        EXPECT_EQ(why.empty(), c.accepted) << why;
        // An empty expected reason is found in any string, so the truncated case checks only that
        // it is refused.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The bad candidate has the latest time, so it is tried before the good one. on_replace returns an
// error, so the replacement counts as failed and the watch keeps running. The counters then show
// that neither candidate is tried again in later rounds.
TEST(Upgrade, TheWatchRefusesABadCandidateOnceAndForAll) {
    TempDir home;
    const std::string bad = home / ".cursor/extensions/lanternwick.quarn-0.5.0/bin/quarn/quarn";
    const std::string good = home / ".vscode/extensions/lanternwick.quarn-0.4.0/bin/quarn/quarn";
    write_counting_failure(bad, home / "bad.runs", "0.5.0-20250501000000");
    write_program(good, answering("frozen-0.4.0-20250401000000"), "0.4.0-20250401000000");

    // The callbacks may run while the test thread reads these vectors, so every access goes
    // through this mutex.
    std::mutex m;
    std::vector<std::string> replaced, said;
    upkeep::UpgradeWatcher watcher;
    upkeep::WatchOptions o;
    o.home = home.path();
    o.engine = home / "running/quarn";
    o.stamp = "0.1.0-20250101000000";
    // A short interval makes many rounds pass during the waits below.
    o.interval = 0.05;
    o.on_replace = [&](const std::string& engine) {
        std::lock_guard<std::mutex> lock(m);
        replaced.push_back(engine);
        // A non-empty return reports a failed start; said[1] shows the watcher appends "; still
        // serving" to it.
        return std::string("could not start ") + engine + ": a test does not replace itself";
    };
    o.say = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        said.push_back(line);
    };
    ASSERT_TRUE(watcher.start(o));
    auto replaced_count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return replaced.size();
    };
    ASSERT_TRUE(eventually([&] { return replaced_count() == 1; }));
    // Rounds go on; a later sentinel is tried (and refused) only after them.
    const std::string sentinel = home / ".claude/plugins/cache/m/quarn/0.6.0/bin/quarn/quarn";
    // The 0.6.0 time is later than both earlier candidates. Its refusal is the third said line,
    // which proves the rounds went on after the failed start.
    write_counting_failure(sentinel, home / "sentinel.runs", "0.6.0-20250601000000");
    auto said_count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return said.size();
    };
    ASSERT_TRUE(eventually([&] { return said_count() == 3; }));
    watcher.stop();

    // The sentinel and the bad candidate each ran exactly once across all the rounds.
    EXPECT_EQ(lines_in(home / "sentinel.runs"), 1u);
    EXPECT_EQ(lines_in(home / "bad.runs"), 1u) << "the refused candidate was run again";
    std::lock_guard<std::mutex> lock(m);
    // The good candidate was handed to on_replace only once, although its start failed.
    EXPECT_EQ(replaced, std::vector<std::string>{resolve_path(good)});
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0], "not becoming " + resolve_path(bad) + ": `version` ended with status 1; still serving");
    EXPECT_EQ(said[1], "could not start " + resolve_path(good) + ": a test does not replace itself; still serving");
}

// A stamp without a time, empty or "0.1.0-nightly", makes start refuse, so nothing is watched.
TEST(Upgrade, ADevelopmentBuildDoesNotWatch) {
    upkeep::UpgradeWatcher watcher;
    upkeep::WatchOptions o;
    o.stamp = "";
    EXPECT_FALSE(watcher.start(o));
    o.stamp = "0.1.0-nightly";
    EXPECT_FALSE(watcher.start(o));
}

// ---------------------------------------------------------------------------------------------
// `quarn serve` against copies of the built engine. The serving command starts the watch with
// the interval QUARN_TEST_UPGRADE_INTERVAL names.

namespace {

struct Health {
    std::string build;
    std::string started_at;
};

// Returns nullopt when there is no answer, the status is not 200, or the body is not a JSON
// object, so eventually can poll until the server is up. Missing fields become empty strings.
std::optional<Health> health(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    httplib::Result r = client.Get("/api/health");
    if (!r || r->status != 200) return std::nullopt;
    std::optional<Json> doc = try_parse_json(r->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    return Health{doc->value("build", ""), doc->value("started_at", "")};
}

// Members are initialized in declaration order, so tmp must come before home. Members are
// destroyed in reverse, so the process is killed before the temporary folder is removed.
struct Serving {
    TempDir tmp;
    int port = quarn::testing::free_port();
    std::string home = tmp / "home";
    std::unique_ptr<Background> process;
    Health first;

    explicit Serving(const std::string& stamp) {
        const std::string engine = tmp / "running/quarn";
        copy_engine(engine, stamp);
        std::filesystem::create_directories(home);
        // HOME points into the temporary folder, so the engine's scan for installed engines sees
        // only what a test writes there.
        process = std::make_unique<Background>(
            std::vector<std::string>{engine, "--store", tmp / "store", "serve", "--port", std::to_string(port)},
            std::map<std::string, std::string>{{"HOME", home}, {"QUARN_TEST_UPGRADE_INTERVAL", "0.2"}},
            tmp / "serve.out");
        std::optional<Health> h;
        // The wait is not asserted here. If the server never answers, first stays empty and each
        // test's build assertion fails.
        eventually([&] { return (h = health(port)).has_value(); });
        if (h) first = *h;
    }

    // Builds the bin/quarn/quarn layout the scan looks for under an editor or plugin folder.
    std::string installed(const std::string& rel) const { return home + "/" + rel + "/bin/quarn/quarn"; }
};

}  // namespace

TEST(UpgradeServe, ALaterStampIsBecomeOnTheSamePort) {
    Serving s("0.1.0-20250101000000");
    ASSERT_EQ(s.first.build, "frozen-0.1.0-20250101000000");
    // Its time, 20250101000001, is one later than the running 20250101000000, so it is a newer
    // engine.
    copy_engine(s.installed(".cursor/extensions/lanternwick.quarn-0.1.1"), "0.1.1-20250101000001");
    std::optional<Health> now;
    ASSERT_TRUE(eventually([&] {
        now = health(s.port);
        return now && now->build == "frozen-0.1.1-20250101000001";
    }));
    // A new process: its start time is no earlier (one-second resolution), and its build differs.
    EXPECT_GE(now->started_at, s.first.started_at);
    // The serving process logs which resolved file it is becoming before it does so.
    EXPECT_NE(quarn::testing::read_text(s.tmp / "serve.out")
                  .find("a newer engine is installed; becoming " + resolve_path(s.installed(".cursor/extensions/lanternwick.quarn-0.1.1"))),
              std::string::npos);

    // The new engine knows itself by its own file: it watches on, and does not replace itself
    // again while it refuses two later candidates, one round after the other.
    write_counting_failure(s.installed(".vscode/extensions/lanternwick.quarn-0.9.0"), s.tmp / "first.runs",
                           "0.9.0-20250109000000");
    write_counting_failure(s.installed(".vscode-insiders/extensions/lanternwick.quarn-0.8.0"), s.tmp / "second.runs",
                           "0.8.0-20250108000000");
    ASSERT_TRUE(eventually([&] { return lines_in(s.tmp / "second.runs") == 1; }));
    std::optional<Health> later = health(s.port);
    ASSERT_TRUE(later);
    // An unchanged build and start time show the process was not replaced again.
    EXPECT_EQ(later->build, now->build);
    EXPECT_EQ(later->started_at, now->started_at);
}

// All three times are later than the running 20250101000000, and are tried newest first: failing
// at 20250105, truncated at 20250104, then the sentinel at 20250103.
TEST(UpgradeServe, BadCandidatesAreRefusedAndNotRetried) {
    Serving s("0.1.0-20250101000000");
    ASSERT_EQ(s.first.build, "frozen-0.1.0-20250101000000");
    // Newest first: a candidate that fails, a truncated engine, and a sentinel tried only after both.
    write_counting_failure(s.installed(".cursor/extensions/lanternwick.quarn-0.5.0"), s.tmp / "failing.runs",
                           "0.5.0-20250105000000");
    const std::string truncated = s.installed(".vscode/extensions/lanternwick.quarn-0.4.0");
    std::string engine = quarn::testing::read_text(QUARN_BIN);
    // The first 65536 bytes hold only part of the built engine's code, so the copy cannot run as
    // an engine.
    write_program(truncated, engine.substr(0, 65536), "0.4.0-20250104000000");  // cut inside its code
    write_counting_failure(s.installed(".vscode-insiders/extensions/lanternwick.quarn-0.3.0"), s.tmp / "sentinel.runs",
                           "0.3.0-20250103000000");
    ASSERT_TRUE(eventually([&] { return lines_in(s.tmp / "sentinel.runs") == 1; }));
    // One line in failing.runs means the failing candidate was not retried before the sentinel
    // ran.
    EXPECT_EQ(lines_in(s.tmp / "failing.runs"), 1u);
    std::optional<Health> h = health(s.port);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->build, s.first.build);
    EXPECT_EQ(h->started_at, s.first.started_at);
    const std::string out = quarn::testing::read_text(s.tmp / "serve.out");
    // The truncated candidate was refused with a "not becoming" line in the serve log.
    EXPECT_NE(out.find("not becoming " + resolve_path(truncated)), std::string::npos) << out;
}
