/*
 * Builds the list of chat sessions for three hosts by walking each host's storage folders and
 * making one SessionRow per transcript file, holding its time, size, project label and title.
 * cursor_rows takes titles from the state store, copilot_rows from each session's workspace.yaml,
 * and claude_code_rows reads them from the transcripts themselves. For those transcripts only
 * bounded windows are read; a vector scan finds the quoted record types, and only lines holding
 * one are parsed, with files spread over a few threads. Project labels are rebuilt from
 * dash-encoded folder names by probing the file system, with a per-walker cache of sub-folder
 * names. all_sessions merges the hosts and sorts newest first.
 */
#include "capture/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/blocks.hpp"
#include "capture/claude_code.hpp"
#include "capture/copilot.hpp"
#include "capture/cursor.hpp"
#include "capture/cursor_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/simd.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace quarn {

namespace {

struct FileFacts {
    // Seconds since the epoch, with the nanoseconds as a fraction.
    double mtime = 0.0;
    std::uint64_t size = 0;
};

// Time and size of a regular file, or nothing.
std::optional<FileFacts> regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // stat follows links, so a link to a regular file counts; e.g. tv_sec 100 and tv_nsec
    // 500000000 give 100.5.
    return FileFacts{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                     static_cast<std::uint64_t>(st.st_size)};
}

bool exists(const std::string& path) {
    // Any kind of entry counts; stat follows links, so a dangling link reads as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Names of the sub-folders of a folder (links to folders included), sorted.
std::vector<std::string> folders_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened gives an empty list; an error while iterating ends the walk
    // and keeps the names found so far.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        // A failure on one entry skips only that entry.
        if (it->is_directory(ec2)) out.push_back(it->path().filename().string());
    }
    // The sort gives callers a steady name order, and flattened relies on it when two names
    // collide.
    std::sort(out.begin(), out.end());
    return out;
}

SessionRow make_row(const std::string& path, const FileFacts& facts, const char* host) {
    // Fills the fields every host shares; session_id, project, folder and title are left to the
    // caller.
    SessionRow r;
    r.path = path;
    r.filename = file_name(path);
    r.host = host;
    r.mtime = facts.mtime;
    r.size_bytes = facts.size;
    return r;
}

std::string folder_of(const std::string& project) {
    // "/home/ann/proj" gives "proj", a text without a slash comes back whole, and a trailing slash
    // gives "".
    std::size_t slash = project.rfind('/');
    return slash == std::string::npos ? project : project.substr(slash + 1);
}

// ---- Claude Code titles from bounded windows -------------------------------------------------

// Reads exactly n bytes at offset into dst; false on a read error or a file shorter than that.
bool read_exactly(int fd, std::uint64_t offset, std::size_t n, char* dst) {
    const std::optional<std::size_t> got = quarn::read_at(fd, offset, dst, n);
    // A short count, as at the end of the file, fails like an error does.
    return got && *got == n;
}

// The string `field` of a JSON object line whose `type` is `type`; nothing otherwise. The line is
// decoded as UTF-8 with replacement.
std::optional<std::string> typed_field(std::string_view line, std::string_view type, const char* field) {
    // One parser per thread, reused from call to call, since fill_titles calls this on several
    // threads at once.
    thread_local simdjson::dom::parser parser;
    std::string fixed;
    if (!is_valid_utf8(line)) {
        // Invalid bytes are replaced first so that simdjson, which rejects invalid UTF-8, can
        // still parse the line.
        fixed = sanitize_utf8(line);
        line = fixed;
    }
    // Window lines have no simdjson padding after them, so each is copied into a padded string.
    simdjson::padded_string padded(line.data(), line.size());
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) return std::nullopt;
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return std::nullopt;
    std::string_view t;
    // A missing or non-string type, or a different one, gives nothing.
    if (obj["type"].get_string().get(t) || t != type) return std::nullopt;
    std::string_view v;
    if (obj[field].get_string().get(v)) return std::nullopt;
    return std::string(v);
}

// The quoted record types a title can come from. Every line of such a record holds one of these
// byte strings, so no other line needs parsing.
enum Marker : unsigned char { TITLE_MARK = 0, SUMMARY_MARK = 1, PROMPT_MARK = 2 };
// Indexed by Marker, so this order must match the enum's values.
constexpr std::string_view MARKERS[] = {"\"custom-title\"", "\"summary\"", "\"last-prompt\""};

struct Hit {
    std::size_t pos;
    Marker kind;
};

// Records a hit when one of the markers starts at p[i].
inline void check_marker(const char* p, std::size_t n, std::size_t i, std::vector<Hit>& hits) {
    for (unsigned k = 0; k < 3; ++k) {
        const std::string_view m = MARKERS[k];
        // The cheap tests come first: the second byte and the closing quote, then the full
        // compare; the bound keeps all reads inside the window. The three second bytes differ, so
        // one position matches at most one marker.
        if (i + m.size() <= n && p[i + 1] == m[1] && p[i + m.size() - 1] == '"' &&
            std::memcmp(p + i, m.data(), m.size()) == 0) {
            hits.push_back({i, static_cast<Marker>(k)});
        }
    }
}

#if defined(__x86_64__)
// 32 bytes at a time: a quote whose next byte and closing quote fit one of the markers. Returns
// where it stopped; every candidate before that was checked.
__attribute__((target("avx2"))) std::size_t find_markers_avx2(const char* p, std::size_t n, std::vector<Hit>& hits) {
    std::size_t i = 0;
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i c = _mm256_set1_epi8('c'), s = _mm256_set1_epi8('s'), l = _mm256_set1_epi8('l');
    // (A lambda would not inherit the function's instruction set.)
#define QUARN_LOAD32(at) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (at)))
    // The offsets are each marker's closing quote: "custom-title" is 14 bytes with its quote at
    // +13, "summary" 9 bytes at +8, "last-prompt" 13 bytes at +12. The bound keeps the 32-byte
    // load at i + 13 inside the window.
    for (; i + 32 + 13 <= n; i += 32) {
        const __m256i first = _mm256_cmpeq_epi8(QUARN_LOAD32(i), quote);
        // A block without any quote is skipped before the other loads.
        if (_mm256_testz_si256(first, first)) continue;
        const __m256i second = QUARN_LOAD32(i + 1);
        const __m256i title = _mm256_and_si256(_mm256_cmpeq_epi8(second, c), _mm256_cmpeq_epi8(QUARN_LOAD32(i + 13), quote));
        const __m256i summary = _mm256_and_si256(_mm256_cmpeq_epi8(second, s), _mm256_cmpeq_epi8(QUARN_LOAD32(i + 8), quote));
        const __m256i prompt = _mm256_and_si256(_mm256_cmpeq_epi8(second, l), _mm256_cmpeq_epi8(QUARN_LOAD32(i + 12), quote));
        // Bit j is set when position i + j is a candidate; check_marker confirms each one.
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(first, _mm256_or_si256(title, _mm256_or_si256(summary, prompt)))));
        while (mask) {
            check_marker(p, n, i + static_cast<std::size_t>(__builtin_ctz(mask)), hits);
            // Clears the lowest set bit, so candidates are visited in order and hits stay sorted
            // by position.
            mask &= mask - 1;
        }
    }
#undef QUARN_LOAD32
    // The plain loop in find_markers resumes from here.
    return i;
}
#endif

#if defined(__SSE2__)
// The same, 16 bytes at a time.
std::size_t find_markers_sse2(const char* p, std::size_t n, std::vector<Hit>& hits) {
    std::size_t i = 0;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i c = _mm_set1_epi8('c'), s = _mm_set1_epi8('s'), l = _mm_set1_epi8('l');
    auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    // Same bound as the AVX2 pass, for 16-byte loads; there is no early skip here.
    for (; i + 16 + 13 <= n; i += 16) {
        const __m128i first = _mm_cmpeq_epi8(load(i), quote);
        const __m128i second = load(i + 1);
        const __m128i title = _mm_and_si128(_mm_cmpeq_epi8(second, c), _mm_cmpeq_epi8(load(i + 13), quote));
        const __m128i summary = _mm_and_si128(_mm_cmpeq_epi8(second, s), _mm_cmpeq_epi8(load(i + 8), quote));
        const __m128i prompt = _mm_and_si128(_mm_cmpeq_epi8(second, l), _mm_cmpeq_epi8(load(i + 12), quote));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(first, _mm_or_si128(title, _mm_or_si128(summary, prompt)))));
        while (mask) {
            check_marker(p, n, i + static_cast<std::size_t>(__builtin_ctz(mask)), hits);
            mask &= mask - 1;
        }
    }
    return i;
}
#endif

// Every occurrence of the three markers in the window, in order, found in one pass; the widest
// vector pass the processor offers does the bulk, a plain loop the last bytes.
void find_markers(std::string_view w, std::vector<Hit>& hits) {
    hits.clear();
    const char* p = w.data();
    const std::size_t n = w.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    // Static, so the processor is asked once per process.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) i = find_markers_avx2(p, n, hits);
    else i = find_markers_sse2(p, n, hits);
#elif defined(__SSE2__)
    i = find_markers_sse2(p, n, hits);
#endif
    // The remaining bytes, fewer than a block plus 13; check_marker's bound stops markers that
    // would run past the end.
    for (; i < n; ++i) {
        if (p[i] == '"') check_marker(p, n, i, hits);
    }
}

// The whole line around a position of the window (to the window's edges at most).
std::string_view line_at(std::string_view w, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && w[start - 1] != '\n') --start;
    std::size_t end = w.find('\n', pos);
    if (end == std::string_view::npos) end = w.size();
    return w.substr(start, end - start);
}

// The `field` of the first valid record of `kind` among the hits, newest first when `backward`;
// a record whose field is blank does not count. `brace` asks that the line begin with "{".
std::optional<std::string> record_text(std::string_view w, const std::vector<Hit>& hits, Marker kind, bool backward,
                                       const char* field, bool brace) {
    // The marker without its quotes: custom-title, summary or last-prompt.
    const std::string_view type = MARKERS[kind].substr(1, MARKERS[kind].size() - 2);
    const char* last_line = nullptr;
    auto visit = [&](const Hit& h) -> std::optional<std::string> {
        if (h.kind != kind) return std::nullopt;
        std::string_view line = line_at(w, h.pos);
        // Hits come in position order, so hits of one kind on the same line are visited one after
        // another and comparing with the previous line is enough.
        if (line.data() == last_line) return std::nullopt;  // several markers on one line
        last_line = line.data();
        if (brace) {
            line = strip_view(line);
            // Summary and prompt records must be object lines; a title record is taken whatever
            // precedes it.
            if (line.empty() || line.front() != '{') return std::nullopt;
        }
        std::optional<std::string> v = typed_field(line, type, field);
        // A blank field lets an older record of the same kind be used.
        if (!v || is_blank(*v)) return std::nullopt;
        return v;
    };
    if (backward) {
        for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
            if (auto v = visit(*it)) return v;
        }
    } else {
        for (const Hit& h : hits) {
            if (auto v = visit(h)) return v;
        }
    }
    return std::nullopt;
}

// ---- Project labels ---------------------------------------------------------------------------

class LabelWalker {
public:
    // E.g. "-home-ann-shop-data" splits into home, ann, shop and data. The walk tries
    // "/home-ann-shop-data" and shorter runs down to "/home", then goes on from ann; if only
    // "shop_data" exists, its flattened key matches the run "shop-data". The result is
    // "/home/ann/shop_data".
    std::string label(std::string_view encoded) {
        std::string_view rest = encoded;
        while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t d = rest.find('-', start);
            parts.emplace_back(rest.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
            if (d == std::string_view::npos) break;
            start = d + 1;
        }
        std::string cur = "/";
        std::size_t i = 0;
        while (i < parts.size()) {
            std::optional<std::string> next;
            std::size_t used = 0;
            // Longest run of the remaining parts first: a folder's own name may hold dashes.
            for (std::size_t len = parts.size() - i; len >= 1 && !next; --len) {
                std::string run = parts[i];
                for (std::size_t j = i + 1; j < i + len; ++j) run += "-" + parts[j];
                // Leading empty parts from doubled dashes give empty runs, which are skipped.
                if (run.empty()) continue;
                std::string candidate = cur == "/" ? "/" + run : cur + "/" + run;
                if (exists(candidate)) {
                    next = std::move(candidate);
                } else if (const std::string* name = flattened(cur, run)) {
                    // A host that flattens every punctuation mark names shop_data "shop-data".
                    next = cur == "/" ? "/" + *name : cur + "/" + *name;
                }
                if (next) used = len;
            }
            // The walk stops at the first part no folder matches; the parts after it are left out
            // of the label.
            if (!next) break;
            cur = std::move(*next);
            i += used;
        }
        // When not even the first folder was found, the encoded name itself is labelled.
        std::string reached = cur == "/" ? std::string(encoded) : cur;
        return last_two(reached);
    }

private:
    // Per folder: flattened name to real name. Each folder is listed at most once per walker, so
    // reusing one walker over many projects saves listings.
    std::map<std::string, std::map<std::string, std::string>> keys_;

    // The first sub-folder of `dir` whose flattened name is `run`.
    const std::string* flattened(const std::string& dir, const std::string& run) {
        auto it = keys_.find(dir);
        if (it == keys_.end()) {
            std::map<std::string, std::string> keys;
            // emplace keeps the first name, so when two names flatten alike the one that sorts
            // first wins.
            for (std::string& name : folders_in(dir)) keys.emplace(flatten_path(name), std::move(name));
            it = keys_.emplace(dir, std::move(keys)).first;
        }
        auto k = it->second.find(run);
        return k == it->second.end() ? nullptr : &k->second;
    }

    static std::string last_two(const std::string& path) {
        // Empty components are skipped, so repeated or trailing slashes do not count.
        std::vector<std::string> comps;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t s = path.find('/', start);
            if (s == std::string::npos) s = path.size();
            if (s > start) comps.push_back(path.substr(start, s - start));
            start = s + 1;
        }
        // A text of slashes alone comes back unchanged.
        if (comps.empty()) return path;
        if (comps.size() == 1) return comps[0];
        return comps[comps.size() - 2] + "/" + comps.back();
    }
};

// "key: value" lines of a workspace.yaml that start at the line's beginning; later lines win.
struct YamlFacts {
    std::string cwd;
    std::string name;
};

YamlFacts read_workspace_yaml(const std::string& path) {
    YamlFacts facts;
    std::optional<std::string> text;
    try {
        text = read_file(path);
    } catch (const FileError&) {
        return facts;
    }
    if (!text) return facts;
    const std::string all = sanitize_utf8(*text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) nl = all.size();
        std::string_view line(all.data() + pos, nl - pos);
        pos = nl + 1;
        // Only keys at the very start of a line count; indented keys are ignored.
        if (starts_with(line, "cwd:")) {
            facts.cwd = trim(line.substr(4));
        } else if (starts_with(line, "name:")) {
            std::string v = trim(line.substr(5));
            // Every leading and trailing quote mark is stripped: 'My chat' gives My chat, and a
            // value of quotes alone gives "".
            std::size_t b = v.find_first_not_of("'\"");
            std::size_t e = v.find_last_not_of("'\"");
            facts.name = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
        }
    }
    return facts;
}

// Titles of many transcripts are read on a few threads: each reads two windows of its own files.
void fill_titles(std::vector<SessionRow>& rows) {
    constexpr std::size_t PER_THREAD_MIN = 64;
    // hardware_concurrency may report 0, so at least one thread is used, and at most
    // TITLE_THREADS.
    std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), TITLE_THREADS);
    // At most one thread per 64 rows: 200 rows allow 3 threads and 100 rows only 1.
    threads = std::min(threads, std::max<std::size_t>(1, rows.size() / PER_THREAD_MIN));
    auto work = [&rows, threads](std::size_t first) {
        // Thread t takes rows t, t + threads and so on; each row is written by one thread only, so
        // no lock is needed.
        for (std::size_t i = first; i < rows.size(); i += threads) {
            try {
                rows[i].title = claude_code_title(rows[i].path);
            } catch (const QuarnError&) {
                // A failed read leaves the row without a title rather than stopping the listing.
                rows[i].title.clear();
            }
        }
    };
    if (threads <= 1) {
        work(0);
        return;
    }
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    } catch (const std::system_error&) {
        // No thread to be had: the rest is read here.
        for (std::thread& th : pool) th.join();
        work(0);
        for (std::size_t t = pool.size() + 1; t < threads; ++t) work(t);
        return;
    }
    // This thread takes slice 0 while the pool runs; the join must come before rows is used.
    work(0);
    for (std::thread& th : pool) th.join();
}

}  // namespace

Json SessionRow::to_json() const {
    Json d = Json::object();
    d["path"] = path;
    d["filename"] = filename;
    d["session_id"] = session_id;
    d["host"] = host;
    d["title"] = title;
    d["project"] = project;
    d["folder"] = folder;
    d["mtime"] = mtime;
    d["size_bytes"] = size_bytes;
    return d;
}

std::string project_label(std::string_view encoded) {
    LabelWalker walker;
    return walker.label(encoded);
}

std::string claude_code_title(const std::string& path) {
    // Title order: the newest custom title in the tail window, then the first one in the head,
    // then the newest summary, then the newest last prompt; "" when none is found or a read fails.
    ClosingFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return "";
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return "";
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const bool large = size > TITLE_TAIL_BYTES;
    // A large file's window starts one byte early: that byte tells whether the window's first
    // line is whole.
    const std::uint64_t start = large ? size - TITLE_TAIL_BYTES - 1 : 0;
    const std::size_t len = static_cast<std::size_t>(size - start);
    // Buffers kept per thread, reused from file to file.
    thread_local std::string buf, head_buf;
    thread_local std::vector<Hit> hits;
    buf.resize(len);

    // A session named as it runs has its newest name near the end: look at the last lines alone
    // first, and read the rest of the window only when they hold no name.
    const std::size_t quick = std::min(len, TITLE_QUICK_BYTES);
    if (quick < len) {
        // The quick part is read into the end of buf, so that reading the front later completes
        // the same window without reading it again.
        if (!read_exactly(file.fd, size - quick, quick, buf.data() + (len - quick))) return "";
        std::string_view part(buf.data() + (len - quick), quick);
        std::size_t nl = part.find('\n');
        if (nl != std::string_view::npos) {
            // The bytes before the first newline may be a cut line, so they are dropped.
            std::string_view whole = part.substr(nl + 1);  // whole lines only
            find_markers(whole, hits);
            if (auto t = record_text(whole, hits, TITLE_MARK, true, "customTitle", false)) return trim(*t);
        }
        // Only reached when the last lines hold no title.
        if (!read_exactly(file.fd, start, len - quick, buf.data())) return "";
    } else if (!read_exactly(file.fd, start, len, buf.data())) {
        return "";
    }
    std::string_view tail(buf);
    if (large) {
        std::size_t skip = tail.find('\n');
        // Everything up to the first newline is dropped; a window without one is a single cut line
        // and gives an empty tail.
        tail = skip == std::string_view::npos ? std::string_view() : tail.substr(skip + 1);
    }

    find_markers(tail, hits);
    if (auto t = record_text(tail, hits, TITLE_MARK, true, "customTitle", false)) return trim(*t);
    if (large) {
        // For a large file the first lines are read too, searching forward for the earliest title.
        // A cut last line fails to parse and is skipped.
        head_buf.resize(TITLE_HEAD_BYTES);
        if (!read_exactly(file.fd, 0, TITLE_HEAD_BYTES, head_buf.data())) return "";
        thread_local std::vector<Hit> head_hits;
        find_markers(head_buf, head_hits);
        if (auto t = record_text(head_buf, head_hits, TITLE_MARK, false, "customTitle", false)) return trim(*t);
    }
    // Summaries and prompts are looked for in the tail window only, using its hits.
    if (auto t = record_text(tail, hits, SUMMARY_MARK, true, "summary", true)) return trim(*t);
    if (auto t = record_text(tail, hits, PROMPT_MARK, true, "lastPrompt", true)) {
        // The prompt has its white space collapsed and is cut to LAST_PROMPT_TITLE_CHARS code
        // points.
        return cp_prefix(collapse(*t), LAST_PROMPT_TITLE_CHARS);
    }
    return "";
}

std::vector<SessionRow> cursor_rows(const Settings& settings, const std::string& state_db) {
    // Layout: root/<workspace>/agent-transcripts/<chat>/<chat>.jsonl. Titles are loaded once for
    // every chat, and a chat that the store does not know keeps an empty title.
    std::vector<SessionRow> rows;
    const std::string root = settings.cursor_projects_root();
    if (!dir_exists(root)) return rows;
    const std::map<std::string, std::string> titles = load_titles(state_db);
    // One walker serves every workspace, so its folder cache is shared.
    LabelWalker walker;
    for (const std::string& ws : folders_in(root)) {
        const std::string transcripts = path_join(path_join(root, ws), "agent-transcripts");
        if (!dir_exists(transcripts)) continue;
        const std::string label = walker.label(ws);
        for (const std::string& chat : folders_in(transcripts)) {
            if (chat == "subagents") continue;
            const std::string path = path_join(path_join(transcripts, chat), chat + ".jsonl");
            std::optional<FileFacts> facts = regular_file(path);
            if (!facts) continue;
            SessionRow r = make_row(path, *facts, HOST_CURSOR);
            r.session_id = chat;
            r.project = label;
            r.folder = folder_of(label);
            if (auto t = titles.find(chat); t != titles.end()) r.title = t->second;
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

std::vector<SessionRow> claude_code_rows(const Settings& settings) {
    std::vector<SessionRow> rows;
    const std::string root = settings.claude_projects_root();
    if (!dir_exists(root)) return rows;
    LabelWalker walker;
    for (const std::string& project : folders_in(root)) {
        const std::string dir = path_join(root, project);
        std::vector<std::string> names = list_names(dir, ".jsonl");
        if (names.empty()) continue;
        const std::string label = walker.label(project);
        for (const std::string& name : names) {
            // A sub-agent's thread is part of its session, not a session of its own.
            if (claude_is_subagent_name(name)) continue;
            const std::string path = path_join(dir, name);
            std::optional<FileFacts> facts = regular_file(path);
            if (!facts) continue;
            SessionRow r = make_row(path, *facts, HOST_CLAUDE_CODE);
            r.session_id = file_stem(name);
            r.project = label;
            r.folder = folder_of(label);
            rows.push_back(std::move(r));
        }
    }
    fill_titles(rows);
    return rows;
}

std::vector<SessionRow> copilot_rows(const Settings& settings) {
    // Layout: root/<id>/events.jsonl, with workspace.yaml beside it. Folders named pending-session
    // are skipped, and without a cwd in the yaml the project comes from the events file.
    std::vector<SessionRow> rows;
    const std::string root = settings.copilot_state_root();
    if (!dir_exists(root)) return rows;
    for (const std::string& id : folders_in(root)) {
        if (starts_with(id, "pending-session")) continue;
        const std::string dir = path_join(root, id);
        const std::string path = path_join(dir, "events.jsonl");
        std::optional<FileFacts> facts = regular_file(path);
        if (!facts) continue;
        YamlFacts yaml = read_workspace_yaml(path_join(dir, "workspace.yaml"));
        SessionRow r = make_row(path, *facts, HOST_COPILOT);
        r.session_id = id;
        r.title = yaml.name;
        r.project = !yaml.cwd.empty() ? yaml.cwd : copilot_cwd_of(path);
        r.folder = folder_of(r.project);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<SessionRow> all_sessions(const Settings& settings, const std::string& host, std::size_t limit) {
    std::vector<SessionRow> rows;
    auto take = [&](std::vector<SessionRow> more) {
        for (SessionRow& r : more) rows.push_back(std::move(r));
    };
    // host is "all" or one host's name; any other value gives an empty list.
    const bool all = host == "all";
    if (all || host == HOST_CURSOR) take(cursor_rows(settings, cursor_state_db(settings)));
    if (all || host == HOST_CLAUDE_CODE) take(claude_code_rows(settings));
    if (all || host == HOST_COPILOT) take(copilot_rows(settings));
    // stable_sort keeps each host's name order among equal times, and hosts stay in call order.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) { return a.mtime > b.mtime; });
    // A limit of 0 means no limit.
    if (limit != 0 && rows.size() > limit) rows.resize(limit);
    return rows;
}

}  // namespace quarn
