#pragma once
// What every fuzz target shares. A target feeds one input to one reader of outside input and then
// checks what that reader promises, not only that it returned: a property that does not hold stops
// the process with a trap, so the fuzzer keeps the input as a crash and it can become a regression
// case. Scratch files live in one temporary folder per process, made on first use and removed when
// the process ends normally (a crashing process leaves it, with the input that crashed it).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "model/session.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn::fuzz {

// Stops the process: a property the code promises did not hold for this input.
[[noreturn]] inline void broken(const char* property, std::string_view detail = {}) {
    std::fprintf(stderr, "\nfuzz property broken: %s\n", property);
    if (!detail.empty()) {
        const int shown = static_cast<int>(detail.size() < 4000 ? detail.size() : 4000);
        std::fprintf(stderr, "  %.*s%s\n", shown, detail.data(), detail.size() > 4000 ? " ..." : "");
    }
    std::fflush(stderr);
    __builtin_trap();
}

// Checks a property; the text names it as the code promises it.
#define FUZZ_CHECK(condition, property)                             \
    do {                                                            \
        if (!(condition)) ::quarn::fuzz::broken(property, #condition); \
    } while (0)

// The harness itself cannot go on (a scratch file cannot be written): not a finding of the code.
[[noreturn]] inline void harness_failed(const std::string& what) {
    std::fprintf(stderr, "\nfuzz harness failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// One temporary folder for this process.
class Scratch {
public:
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }
    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

private:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) harness_failed("could not make a folder like " + pattern);
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string root_;
};

// Replaces a file's content with the bytes.
inline void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) harness_failed("could not write " + path);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A text parses as JSON; the value, or a trap naming the property.
inline Json parsed_or_broken(std::string_view text, const char* property) {
    try {
        return parse_json(text, "fuzz output");
    } catch (const JsonError& e) {
        broken(property, e.sentence());
    }
}

// What every session a reader returns must be: its document is valid JSON (so valid UTF-8), an
// object whose "turns" list carries the indices 0..n-1 in order; the document written member by
// member is the one the tree gives; and the document reads back as itself, as the store reads it.
inline void check_session(const Session& s) {
    const std::string document = session_document(s);
    const Json parsed = parsed_or_broken(document, "a session document is valid JSON");
    FUZZ_CHECK(parsed.is_object(), "a session document is an object");
    auto turns = parsed.find("turns");
    FUZZ_CHECK(turns != parsed.end() && turns->is_array(), "a session document has a \"turns\" list");
    std::int64_t expected = 0;
    for (const Json& turn : *turns) {
        FUZZ_CHECK(turn.is_object(), "every turn of a session document is an object");
        auto index = turn.find("index");
        FUZZ_CHECK(index != turn.end() && index->is_number_integer() && index->get<std::int64_t>() == expected,
                   "the turns of a session carry the indices 0..n-1 in order");
        ++expected;
    }
    FUZZ_CHECK(static_cast<std::size_t>(expected) == s.turns.size(), "the document holds every turn of the session");
    FUZZ_CHECK(document == json_indented(s.to_dict()),
               "the session document written member by member equals the indented form of to_dict()");
    std::string copy = document;
    Session back;
    try {
        back = read_session_document(copy, "the fuzzed session document");
    } catch (const std::exception& e) {
        broken("a session document reads back into the model", e.what());
    }
    FUZZ_CHECK(session_document(back) == document, "a session document reads back as itself");
}

}  // namespace quarn::fuzz
