// Several processes on one store at once: writers through Store in forked processes, readers
// through the quarn executable. No lock is taken anywhere, so the guarantees are the store's own:
// whole files replaced by rename, logs grown by whole lines.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "model/session.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;

namespace {

constexpr int WRITERS = 4;
constexpr int ROUNDS = 25;
constexpr int ROWS = 3;

// A session whose document is large enough that a torn write would show.
Session big_session(const std::string& id, const std::string& opening, const std::string& filler) {
    Session s;
    s.session_id = id;
    s.title = filler.substr(0, 40);
    s.host = "claude_code";
    Turn user;
    user.index = 0;
    user.role = "user";
    user.text = opening;
    Turn reply;
    reply.index = 1;
    reply.role = "assistant";
    reply.text = filler;
    s.turns = {user, reply};
    return s;
}

// One writer process: every kind of store write, ROUNDS times.
void write_rounds(const std::string& root, int w) {
    Store store(root);
    const std::string pad(5000, static_cast<char>('a' + w));  // lines longer than a pipe buffer
    for (int k = 0; k < ROUNDS; ++k) {
        const std::string tag = "w" + std::to_string(w) + "k" + std::to_string(k);
        store.save_session(big_session("shared", "the shared opening", tag + " " + pad));
        store.save_session(big_session("own-" + std::to_string(w), "opening of writer " + std::to_string(w), pad));
        Json fields = Json::object();
        fields["tag"] = tag;
        fields["pad"] = pad;
        store.append_event("probe", fields);
        std::vector<Json> rows;
        for (int j = 0; j < ROWS; ++j) rows.push_back(Json{{"tag", tag}, {"n", j}, {"quote", pad}});
        store.append_findings("shared", rows);
        store.save_progress("shared", Json{{"reflected_through", k}, {"windows", 1}, {"pad", pad}});
        store.save_reflection("shared", Json{{"session_id", "shared"}, {"tag", tag}, {"honest", pad}}, "raw " + tag);
    }
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text = read_text(path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << path << " ends inside a line";
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

TEST(Concurrency, ManyProcessesOneStoreNothingTornNothingLost) {
    TempDir dir;
    const std::string root = dir / "store";
    Store(root).save_session(big_session("shared", "the shared opening", "before"));

    std::vector<pid_t> kids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                write_rounds(root, w);
            } catch (...) {
                status = 3;
            }
            ::_exit(status);
        }
        kids.push_back(pid);
    }
    // Readers through the executable while the writers run: every read sees a whole document.
    const std::map<std::string, std::string> env{{"HOME", dir.path()}, {"QUARN_HOME", root}};
    for (int i = 0; i < 12; ++i) {
        auto r = run_quarn({"turn", "shared", "0"}, dir.path(), env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "=== TURN 0 [user] ===\nthe shared opening\n");
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer failed: " << st;
    }

    // No temporary file stays behind, and every whole JSON file parses.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string p = entry.path().string();
        EXPECT_FALSE(p.ends_with(".tmp")) << p;
        if (entry.is_regular_file() && p.ends_with(".json")) {
            EXPECT_NO_THROW(read_json_file(p)) << p;
        }
    }
    Store store(root);
    Session shared = Session::from_dict(*store.load_session("shared"));
    EXPECT_EQ(shared.turns.size(), 2u);
    EXPECT_TRUE(store.load_progress("shared").is_object());

    // Every log line is whole and nothing appended was lost.
    std::set<std::string> tags;
    int probes = 0;
    for (const std::string& line : lines_of(store.memory_path())) {
        std::optional<Json> e = try_parse_json(line);
        ASSERT_TRUE(e.has_value()) << line.substr(0, 80);
        if ((*e)["event"] == "probe") {
            ++probes;
            tags.insert((*e)["tag"].get<std::string>());
        }
    }
    EXPECT_EQ(probes, WRITERS * ROUNDS);
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(WRITERS * ROUNDS));

    auto findings = lines_of(path_join(store.findings(), "shared.jsonl"));
    EXPECT_EQ(findings.size(), static_cast<std::size_t>(WRITERS * ROUNDS * ROWS));
    for (const std::string& line : findings) EXPECT_TRUE(try_parse_json(line).has_value()) << line.substr(0, 80);

    auto history = lines_of(store.reflection_history_path("shared"));
    EXPECT_EQ(history.size(), static_cast<std::size_t>(WRITERS * ROUNDS));
    for (const std::string& line : history) EXPECT_TRUE(try_parse_json(line).has_value()) << line.substr(0, 80);
}

}  // namespace
