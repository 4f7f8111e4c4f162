// save_session with conversation linking in stores of 100, 1,000 and 10,000 sessions.
// Linking loads only the documents that share the saved session's conversation key, so the
// cost should grow with the key cache and the folder listing, not with the stored documents.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "model/session.hpp"
#include "store/store.hpp"
#include "util/files.hpp"

using namespace quarn;

namespace {

std::string numbered(const char* prefix, int i) {
    std::string out(prefix);
    out += std::to_string(i);
    return out;
}

Session make_session(const std::string& id, const std::string& opening, int turns) {
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    s.workspace = "/home/ann/project";
    s.captured_at = "2025-01-01T00:00:00+00:00";
    for (int i = 0; i < turns; ++i) {
        Turn t;
        t.index = i;
        t.role = i % 2 == 0 ? "user" : "assistant";
        t.text = i == 0 ? opening : "turn " + std::to_string(i) + " of " + id + std::string(400, 'x');
        s.turns.push_back(t);
    }
    return s;
}

struct Fixture {
    std::string root;
    std::unique_ptr<Store> store;
};

Fixture& fixture(int n) {
    static std::map<int, Fixture> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Fixture f;
    f.root = (std::filesystem::temp_directory_path() / numbered("quarn-bench-store-", n)).string();
    std::filesystem::remove_all(f.root);
    f.store = std::make_unique<Store>(f.root);
    for (int i = 0; i < n; ++i) {
        Session s = make_session(numbered("s", i), numbered("prompt ", i), 40);
        std::string path = f.store->sessions();
        path.append("/").append(id_stem(s.session_id)).append(".json");
        atomic_write(path, session_document(s));
    }
    // One save enters every stored session's key into the cache, once.
    f.store->save_session(make_session("s0", "prompt 0", 40));
    return made.emplace(n, std::move(f)).first->second;
}

void BM_SaveSessionWithLinking(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    // Shares its opening with s0: a conversation group of two.
    Session live = make_session("live", "prompt 0", 60);
    for (auto _ : state) {
        f.store->save_session(live);
    }
    state.SetLabel(std::to_string(state.range(0)) + " stored sessions");
}

}  // namespace

BENCHMARK(BM_SaveSessionWithLinking)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
