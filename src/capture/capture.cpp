#include "capture/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "capture/blocks.hpp"
#include "capture/claude_code.hpp"
#include "capture/copilot.hpp"
#include "capture/cursor.hpp"
#include "capture/jsonl.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

std::string unsupported_format(const std::string& name) {
    return name +
           ": not a Cursor transcript (top-level role), a Claude Code transcript (top-level type), or a Copilot "
           "event log (type/data/parentId). Not supported yet.";
}

std::string subagent_transcript(const std::string& path) {
    return path + " is a sub-agent transcript (every record is a sidechain); capture the session it belongs to "
                  "instead.";
}

// Why a file cannot be read, or nothing when its first byte can be. A file that cannot be opened
// or read is no transcript of any host, and the person is told the cause rather than the format.
std::optional<std::string> unreadable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    char byte;
    ssize_t got;
    do {
        got = ::read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    const int cause = errno;
    ::close(fd);
    if (got < 0) return std::string(std::strerror(cause));
    return std::nullopt;
}

// The first bytes of a file up to the end of its n-th line (or the whole file when shorter). A
// line ends at "\n", "\r\n" or a lone "\r".
std::optional<std::string> read_head_lines(const std::string& path, int n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head;
    char buf[65536];
    std::size_t scanned = 0;  // bytes of head already counted
    int seen = 0;
    bool eof = false;
    while (!eof) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        eof = got == 0;
        head.append(buf, static_cast<std::size_t>(got));
        while (scanned < head.size()) {
            char c = head[scanned];
            if (c == '\r' && scanned + 1 == head.size() && !eof) break;  // "\r\n" may span two reads
            ++scanned;
            if (c != '\n' && c != '\r') continue;
            if (c == '\r' && scanned < head.size() && head[scanned] == '\n') ++scanned;
            if (++seen == n) {
                ::close(fd);
                head.resize(scanned);
                return head;
            }
        }
    }
    ::close(fd);
    return head;
}

// A copy of a record's top level: scalars as they are, objects and arrays empty. The recognisers
// look at the top level only, so a record of many megabytes is never copied whole.
Json top_level(simdjson::dom::element root) {
    using simdjson::dom::element_type;
    Json out = Json::object();
    for (auto field : object_of(root)) {
        Json& v = out[std::string(field.key)];
        switch (field.value.type()) {
            case element_type::OBJECT: v = Json::object(); break;
            case element_type::ARRAY: v = Json::array(); break;
            case element_type::STRING: v = std::string(field.value.get_string().value_unsafe()); break;
            case element_type::INT64: v = field.value.get_int64().value_unsafe(); break;
            case element_type::UINT64: v = field.value.get_uint64().value_unsafe(); break;
            case element_type::DOUBLE: v = field.value.get_double().value_unsafe(); break;
            case element_type::BOOL: v = field.value.get_bool().value_unsafe(); break;
            case element_type::NULL_VALUE: v = nullptr; break;
        }
    }
    return out;
}

bool is_jsonl_name(const std::string& name) {
    if (name.size() < 6) return false;
    return lower(std::string_view(name).substr(name.size() - 6)) == ".jsonl";
}

}  // namespace

std::optional<std::string> sniff_host(const std::string& path) {
    std::optional<std::string> head = read_head_lines(path, SNIFF_WINDOW);
    if (!head || head->empty()) return std::nullopt;
    if (!is_valid_utf8(*head)) return std::nullopt;  // read strictly: undecodable text is no transcript

    simdjson::padded_string padded(*head);
    std::string_view text(padded.data(), padded.size());
    simdjson::dom::parser parser;
    std::optional<std::string> host;
    int lines = 0;
    for_each_line(text, [&](std::string_view raw) {
        if (++lines > SNIFF_WINDOW) return false;
        std::string_view line = strip_view(raw);
        if (line.empty() || line.front() != '{') return true;
        simdjson::dom::element root;
        if (parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(root)) return true;
        if (root.type() != simdjson::dom::element_type::OBJECT) return true;
        Json record = top_level(root);
        if (claude_looks_like(record)) host = HOST_CLAUDE_CODE;
        else if (cursor_looks_like(record)) host = HOST_CURSOR;
        else if (copilot_looks_like(record)) host = HOST_COPILOT;
        return !host;
    });
    return host;
}

Session read_session(const std::string& path, const std::string& host, const std::string& cursor_state_db) {
    Resumption none;
    none.wanted = false;
    return read_session(path, host, cursor_state_db, none);
}

Session read_session(const std::string& path, const std::string& host, const std::string& cursor_state_db,
                     Resumption& resumption) {
    resumption.after = ClaudeReadPoint();
    resumption.resumed = false;
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
        throw UnsupportedSessionFile("not a file: " + path);
    }
    const std::string name = file_name(path);
    if (!is_jsonl_name(name)) {
        throw UnsupportedSessionFile(name + ": only .jsonl session transcripts are supported yet");
    }
    std::string chosen = host;
    if (chosen == "auto") {
        std::optional<std::string> sniffed = sniff_host(path);
        if (!sniffed) {
            // The sniff also finds nothing in a file it cannot read; that is said as it is.
            if (std::optional<std::string> cause = unreadable(path)) {
                throw UnsupportedSessionFile("could not read " + path + ": " + *cause + ".");
            }
        }
        chosen = sniffed.value_or("");
    }
    // The turns and the session document together take up to about the file's size again (a read
    // that goes on from a point holds the turns it was given and reads what the file gained).
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && resumption.from == nullptr) prepare_heap(2 * static_cast<std::size_t>(size));

    Session s;
    try {
        if (chosen == HOST_CURSOR) {
            s = read_cursor(path, cursor_state_db);
        } else if (chosen == HOST_CLAUDE_CODE) {
            SidechainCounts threads;
            s = resumption.wanted ? read_claude_code_resuming(path, resumption.from, std::move(resumption.turns),
                                                              resumption.after, &threads, &resumption.resumed)
                                  : read_claude_code(path, &threads);
            // A sub-agent's own file: its records all belong to a sidechain, so not one turn is
            // read, under the id of the session that started it.
            if (s.turns.empty() && threads.sidechain > 0 && threads.main == 0) {
                throw UnsupportedSessionFile(subagent_transcript(path));
            }
        } else if (chosen == HOST_COPILOT) {
            s = read_copilot(path);
        } else {
            throw UnsupportedSessionFile(unsupported_format(name));
        }
    } catch (const FileError& e) {
        // The file vanished or could not be read after it was found.
        throw UnsupportedSessionFile(e.sentence());
    }
    s.source_path = resolve_path(path);
    s.captured_at = now_iso();
    return s;
}

std::vector<std::string> discover_sessions(const std::string& workspace, const Settings& settings,
                                           const std::string& host) {
    std::vector<std::string> files;
    if (host != "all" && host != HOST_CURSOR && host != HOST_COPILOT && host != HOST_CLAUDE_CODE) return files;
    const std::string root = resolve_path(workspace.empty() ? "." : workspace);
    auto add = [&](std::vector<std::string> more) {
        for (std::string& f : more) files.push_back(std::move(f));
    };
    if (host == "all" || host == HOST_CURSOR) add(cursor_discover(root, settings));
    if (host == "all" || host == HOST_COPILOT) add(copilot_discover(root, settings));
    if (host == "all" || host == HOST_CLAUDE_CODE) add(claude_discover(root, settings));

    std::vector<std::pair<double, std::string>> timed;
    timed.reserve(files.size());
    for (std::string& f : files) timed.emplace_back(mtime_of(f).value_or(0.0), std::move(f));
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    files.clear();
    for (auto& t : timed) files.push_back(std::move(t.second));
    return files;
}

}  // namespace quarn
