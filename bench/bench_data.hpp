/*
 * Deterministic benchmark inputs: prose() strings words and numbers from a caller's seeded
 * generator up to a length, and big_session() builds a 5,000-turn session from that prose on first
 * use. Every program that includes this header therefore times the same text.
 */
#pragma once
// Generated inputs shared by the microbenchmarks: prose-like text and a 5,000-turn session.
#include <random>
#include <string>
#include <vector>

#include "model/session.hpp"

namespace bench_data {

inline const std::vector<std::string>& words() {
    static const std::vector<std::string> w = {
        "the", "build", "tests", "should", "pass", "after", "this", "change", "file", "function", "return",
        "value", "error", "output", "session", "handler", "request", "config", "module", "and", "for", "not",
        "with", "from", "that", "which", "would", "could", "being", "first", "where", "those", "retry"};
    return w;
}

// Appends tokens until the length reaches chars, so the result is at least chars long and may run
// one token past it.
inline std::string prose(std::mt19937& rng, std::size_t chars) {
    std::string out;
    std::size_t n = 0;
    while (out.size() < chars) {
        // About one token in nine is a number from 0 to 4999 instead of a word.
        if (rng() % 9 == 0) {
            out += std::to_string(rng() % 5000);
        } else {
            out += words()[rng() % words().size()];
        }
        // Every twelfth token ends a sentence with a full stop.
        out += ++n % 12 == 0 ? ". " : " ";
    }
    return out;
}

// 5,000 turns: a user turn, then an assistant turn with two to three tool calls and their results.
inline const quarn::Session& big_session() {
    // Built on first call with seed 7, so every run times the same session; even turns get about
    // 200 characters of text, odd turns about 700 plus 300 of thinking.
    static const quarn::Session s = [] {
        std::mt19937 rng(7);
        quarn::Session s;
        s.session_id = "bench-session";
        s.title = "generated";
        s.host = "claude_code";
        static const char* tools[] = {"Read", "Edit", "Bash", "Grep", "Write"};
        for (int i = 0; i < 5000; ++i) {
            quarn::Turn t;
            t.index = i;
            t.role = i % 2 == 0 ? "user" : "assistant";
            t.text = prose(rng, i % 2 == 0 ? 200 : 700);
            if (i % 2 == 1) {
                t.thinking = prose(rng, 300);
                int calls = 2 + static_cast<int>(rng() % 2);
                for (int c = 0; c < calls; ++c) {
                    quarn::ToolCall call;
                    call.name = tools[rng() % 5];
                    std::string path = std::string("/home/u/proj/src/mod").append(std::to_string(rng() % 400)).append(".ts");
                    call.target = call.name == "Bash" ? std::string("npm test -- ").append(path) : path;
                    call.payload = call.name == "Edit" || call.name == "Write" ? prose(rng, 200) : "";
                    t.tools.push_back(call);
                    // Roughly one call in 40 is recorded as failed; each call adds one outcome and
                    // one path, so tools, outcomes and paths stay the same length.
                    const bool failed = rng() % 40 == 0;
                    t.outcomes.push_back(quarn::ToolResult{"", call.name, failed ? "error" : "ok", failed, prose(rng, 600)});
                    t.paths.push_back(path);
                }
            }
            s.turns.push_back(std::move(t));
        }
        return s;
    }();
    return s;
}

}  // namespace bench_data
