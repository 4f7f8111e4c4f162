#pragma once
// A small machine for the targets that run whole front ends (the hook, the MCP server): a home
// folder holding one transcript of each host where the hosts keep them, a project folder those
// transcripts were recorded in (with the project's .mcp.json and .claude/settings.json), and a
// store. An input names these by placeholders, replaced by the real paths before the input is
// handed over: @claude_transcript@, @cursor_transcript@, @copilot_transcript@, @project@, @home@.
//
// The transcripts come from the repository (examples/ and tests/fixtures/), the Claude Code one
// rewritten so that its project is the world's project folder: a reflection submitted on it
// compiles the rules block into that folder, never into a folder of the machine. HOME points into
// the world, so "~" in an input names nothing of the person's. Store and project are made afresh
// for every input, so that an input does the same on every run and a crash reproduces alone.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/claude_code.hpp"
#include "fuzz_support.hpp"
#include "util/files.hpp"

#ifndef QUARN_SOURCE_DIR
#error "QUARN_SOURCE_DIR names the repository the fixtures are taken from"
#endif

namespace quarn::fuzz {

// The session id of examples/tally-session.jsonl, which examples/tally-reflection.json reflects on.
inline constexpr const char* TALLY_SESSION = "6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84";
inline constexpr const char* CURSOR_CHAT = "0d9e6a57-1c2b-4f5e-8a9d-3b7c6e5f4a21";
inline constexpr const char* COPILOT_SESSION = "00000000-0000-4000-8000-000000000001";

struct World {
    std::string root;
    std::string home;
    std::string project;
    std::string store;
    std::vector<std::pair<std::string, std::string>> placeholders;

    // The store removed, the project folder made afresh with its two settings files.
    void reset() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove_all(store, ec);
        fs::remove_all(project, ec);
        fs::create_directories(fs::path(project) / ".claude", ec);
        write_bytes(project + "/.mcp.json",
                    "{\n  \"mcpServers\": {\n    \"quarn\": {\n      \"command\": \"quarn\",\n      \"args\": [\"mcp\"]\n"
                    "    }\n  }\n}\n");
        write_bytes(project + "/.claude/settings.json",
                    "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\"matcher\": \"\", \"hooks\": [{\"type\": "
                    "\"command\", \"command\": \"quarn hook\", \"timeout\": 20}]}\n    ]\n  }\n}\n");
    }

    // The input with every placeholder replaced by its path (JSON-escaped: placeholders stand
    // inside JSON strings).
    std::string expand(std::string_view input) const {
        std::string out(input);
        for (const auto& [name, path] : placeholders) {
            for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + path.size())) {
                out.replace(at, name.size(), path);
            }
        }
        return out;
    }
};

namespace world_detail {

inline std::optional<std::string> source_file(const char* relative) {
    try {
        return read_file(std::string(QUARN_SOURCE_DIR) + "/" + relative);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline void place(const std::string& path, const std::optional<std::string>& text) {
    if (!text) return;  // a missing fixture leaves its placeholder naming no file
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    write_bytes(path, *text);
}

// A path as it stands inside a JSON string.
inline std::string in_json(const std::string& path) {
    std::string quoted = json_quote(path);
    return quoted.substr(1, quoted.size() - 2);
}

inline World make_world() {
    namespace fs = std::filesystem;
    World w;
    w.root = Scratch::get().root();
    std::error_code ec;
    fs::create_directories(w.root + "/project", ec);
    fs::create_directories(w.root + "/home", ec);
    w.project = resolve_path(w.root + "/project");
    w.home = resolve_path(w.root + "/home");
    w.store = w.root + "/store";
    ::setenv("HOME", w.home.c_str(), 1);

    std::optional<std::string> claude = source_file("examples/tally-session.jsonl");
    if (claude) {
        const std::string from = "/home/ana/code/tally";
        const std::string to = in_json(w.project);
        for (std::size_t at = claude->find(from); at != std::string::npos; at = claude->find(from, at + to.size())) {
            claude->replace(at, from.size(), to);
        }
    }
    const std::string claude_path = w.home + "/.claude/projects/" + claude_encoded_cwd(w.project) + "/" +
                                    TALLY_SESSION + ".jsonl";
    place(claude_path, claude);

    const std::string cursor_path = w.root + "/transcripts/cursor/" + CURSOR_CHAT + "/" + CURSOR_CHAT + ".jsonl";
    place(cursor_path, source_file("tests/fixtures/capture/cursor/grouping.jsonl"));

    const std::string copilot_path =
        w.home + "/.copilot/session-state/" + COPILOT_SESSION + "/events.jsonl";
    place(copilot_path, source_file("tests/fixtures/real/copilot/entireio-cli/usage_record_session.jsonl"));

    w.placeholders = {
        {"@claude_transcript@", in_json(claude_path)},
        {"@cursor_transcript@", in_json(cursor_path)},
        {"@copilot_transcript@", in_json(copilot_path)},
        {"@project@", in_json(w.project)},
        {"@home@", in_json(w.home)},
    };
    return w;
}

}  // namespace world_detail

inline const World& world() {
    static const World w = world_detail::make_world();
    return w;
}

// Only whole files and whole lines in a store: every .json file parses, every line of every .jsonl
// file parses and the file ends with a line feed, and no temporary file of a whole-file write is
// left behind. Uploaded transcripts (uploads/) are the person's files kept as they were sent, not
// the store's own documents: only the temporary-file rule holds for them.
inline void check_store_whole(const std::string& store) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(store, ec)) return;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            broken("no temporary file of a whole-file write stays in the store", path);
        }
        const bool uploaded = path.rfind(store + "/uploads/", 0) == 0;
        const bool whole = !uploaded && name.ends_with(".json");
        const bool lines = !uploaded && name.ends_with(".jsonl");
        if (!whole && !lines) continue;
        std::optional<std::string> text;
        try {
            text = read_file(path);
        } catch (const std::exception& e) {
            broken("every file of the store can be read", e.what());
        }
        if (!text) continue;
        if (whole) {
            if (!try_parse_json(*text)) broken("every .json file of the store is JSON", path);
            continue;
        }
        if (!text->empty() && text->back() != '\n') broken("every .jsonl file of the store ends with a whole line", path);
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            const std::string_view line(text->data() + start, end - start);
            if (!line.empty() && !try_parse_json(line)) broken("every line of a .jsonl file of the store is JSON", path);
            start = end + 1;
        }
    }
}

}  // namespace quarn::fuzz
