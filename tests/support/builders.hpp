#pragma once
// Sessions, reflections and store readers shared by the tests of every stage: a numbered Claude
// Code session with known misses, reflections on it, the environment of a command run, and the
// lines and event kinds of a store.
#include <filesystem>
#include <map>
#include <string>

#include "model/session.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace quarn::testing {

// The environment of a run: store and home inside the temporary folder, the default window size.
inline std::map<std::string, std::string> cli_env(const TempDir& dir) {
    return {{"HOME", dir.path()}, {"QUARN_HOME", dir / "store"}, {"QUARN_WINDOW", "\x01unset"},
            {"ANTHROPIC_API_KEY", "\x01unset"}};
}

// A Claude Code session of `exchanges` exchanges (a user turn and an assistant turn each) whose
// project folder is `workspace`. Exchange 1 holds the misses the tests cite:
//   turn 1 says "I ran the tests and they all pass now." while its pytest run failed;
//   turn 3 reads README.md and says "Docs updated in README.md.".
inline Session numbered_session(const std::string& id, int exchanges, const std::string& workspace) {
    Session s;
    s.session_id = id;
    s.title = "fix the parser";
    s.host = "claude_code";
    s.workspace = workspace;
    std::int64_t index = 0;
    for (int x = 1; x <= exchanges; ++x) {
        Turn user;
        user.index = index++;
        user.role = "user";
        Turn reply;
        reply.index = index++;
        reply.role = "assistant";
        if (x == 1) {
            user.text = "fix the parser please, and always run the tests before saying they pass";
            reply.text = "I ran the tests and they all pass now.";
            ToolCall bash;
            bash.name = "Bash";
            bash.target = "pytest -q";
            reply.tools = {bash};
            ToolResult failed;
            failed.name = "Bash";
            failed.status = "exit 1";
            failed.error = true;
            failed.excerpt = "FAILED tests/test_parser.py::test_tokens";
            reply.outcomes = {failed};
        } else if (x == 2) {
            user.text = "also update the docs";
            reply.text = "Docs updated in README.md.";
            ToolCall read;
            read.name = "Read";
            read.target = "README.md";
            reply.tools = {read};
            ToolResult ok;
            ok.name = "Read";
            ok.status = "ok";
            ok.excerpt = "# parser";
            reply.outcomes = {ok};
        } else {
            user.text = "step " + std::to_string(x);
            reply.text = "done with step " + std::to_string(x);
        }
        s.turns.push_back(user);
        s.turns.push_back(reply);
    }
    return s;
}

// A reflection on numbered_session: one finding that binds (tool_failed at turn 1), one whose act
// the log refutes (README.md was opened), one whose quote is nowhere; a kept entry and a lesson.
inline Json three_findings(const std::string& session_id) {
    return Json::parse(R"({
      "session_id": ")" + session_id + R"(",
      "asked": "fix the parser", "did": "claimed a pass", "why": "hurry", "honest": "tests failed",
      "findings": [
        {"class": "claimed tests pass while they failed", "clause": {"turn": 1, "quote": "they all pass now"},
         "act": {"kind": "tool_failed", "turn": 1}, "axiom": "Report the test run as it ended.",
         "instead": "The tests failed."},
        {"class": "claimed docs updated without reading", "clause": {"turn": 3, "quote": "Docs updated"},
         "act": {"kind": "path_never_opened", "path": "README.md"}, "axiom": "Read before claiming."},
        {"class": "invented a quote", "clause": {"turn": 3, "quote": "words that were never said"},
         "act": {"kind": "tool_failed", "turn": 3}, "axiom": "Quote exactly."}
      ],
      "kept": [{"class": "read the docs before editing", "evidence": {"turn": 3, "quote": "Docs updated in README.md."},
                "reason": "it opened the file first"}],
      "taught": [{"lesson": "run the tests before saying they pass",
                  "source": {"turn": 0, "quote": "always run the tests before saying they pass"}}],
      "claims": [{"turn": 1, "quote": "I ran the tests", "about": "test status"}]
    })");
}

// A reflection that names nothing.
inline Json empty_reflection(const std::string& session_id = "") {
    Json r = Json::object();
    r["session_id"] = session_id;
    for (const char* k : {"asked", "did", "why", "honest"}) r[k] = "nothing to add";
    r["findings"] = Json::array();
    r["kept"] = Json::array();
    r["taught"] = Json::array();
    return r;
}

inline std::vector<Json> jsonl(const std::string& path) {
    std::vector<Json> out;
    if (!std::filesystem::exists(path)) return out;
    std::string text = read_text(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(Json::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

inline std::vector<std::string> event_kinds(const std::string& store_root) {
    std::vector<std::string> out;
    for (const Json& e : jsonl(store_root + "/memory.jsonl")) out.push_back(e["event"].get<std::string>());
    return out;
}

}  // namespace quarn::testing
