/*
 * Reads the event log in two ways. EventLog loads the whole file, indexes its non-blank lines and
 * parses each line only when it is first asked for. count_events and count_events_cached count
 * events and find the newest compile by scanning raw lines without parsing. Both use
 * is_event_line, so their positions agree. count_events_cached keeps a small summary keyed by the
 * log's size and its last 64 bytes, and reads only the bytes appended since that summary was
 * written.
 */
#include "store/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "store/store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace quarn {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line form names the kind among its first members.
constexpr std::size_t KIND_HEAD_BYTES = 96;

// Only the first 96 bytes are searched, in spaced and compact JSON forms, so a "compiled" inside a
// later value is not taken for the kind.
bool head_names_compiled(std::string_view line) {
    const std::string_view head = line.substr(0, KIND_HEAD_BYTES);
    return head.find("\"event\": \"compiled\"") != std::string_view::npos ||
           head.find("\"event\":\"compiled\"") != std::string_view::npos;
}

// Counts the events of a stretch of the log that starts at a line, noting the newest compile.
void count_stretch(std::string_view text, EventCount& count) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        const std::string_view line(p, static_cast<std::size_t>(line_end - p));
        if (is_event_line(line)) {
            // This is set before the increment, so last_compile is the 0-based position of the
            // compile: a compile that is the third event gives 2.
            if (head_names_compiled(line)) count.last_compile = count.events;
            ++count.events;
        }
        // A final line with no line feed is still counted, and p then moves to end, which stops
        // the loop.
        p = nl ? nl + 1 : end;
    }
}

constexpr std::size_t TAIL_BYTES = 64;

// Each byte becomes two lowercase hex digits, so a 64-byte tail is stored as 128 characters.
std::string hex_of(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

bool is_event_line(std::string_view line) {
    for (char c : line) {
        if (!blank(c)) return true;
    }
    return false;
}

void EventLog::index_lines() {
    std::size_t start = 0;
    while (start < text_.size()) {
        std::size_t nl = text_.find('\n', start);
        // A final line with no line feed ends at the end of the text. A trailing line feed ends
        // the loop, since start then equals the size.
        if (nl == std::string::npos) nl = text_.size();
        if (is_event_line(std::string_view(text_).substr(start, nl - start))) lines_.emplace_back(start, nl - start);
        start = nl + 1;
    }
    // parsed_ holds one empty slot per indexed line, and at fills a slot on first use.
    parsed_.resize(lines_.size());
}

EventLog EventLog::read(const Store& store) {
    EventLog log;
    try {
        if (std::optional<std::string> text = read_file(store.layout().events_file())) log.text_ = std::move(*text);
    } catch (const FileError&) {
        // An unreadable log reads as an empty one: the views still answer.
    }
    log.index_lines();
    return log;
}

EventLog EventLog::of(const std::vector<Json>& events) {
    EventLog log;
    for (const Json& e : events) log.text_ += json_line(e);
    log.index_lines();
    return log;
}

std::string_view EventLog::line(std::size_t i) const {
    return std::string_view(text_).substr(lines_[i].first, lines_[i].second);
}

const Json& EventLog::at(std::size_t i) const {
    if (!parsed_[i]) {
        std::optional<Json> event = try_parse_json(line(i));
        // Anything that fails to parse or is not an object is cached as {}, so later lookups on it
        // find no members instead of failing.
        parsed_[i] = event && event->is_object() ? std::move(*event) : Json::object();
    }
    return *parsed_[i];
}

bool EventLog::is(std::size_t i, std::string_view kind) const {
    const std::string_view l = line(i);
    // Cheap filters come first: the kind anywhere in the line, then "event": "kind" in spaced or
    // compact form. Only then is the line parsed, since the pattern could sit inside another
    // value.
    if (l.find(kind) == std::string_view::npos) return false;
    std::string spaced = "\"event\": \"";
    spaced += kind;
    spaced += '"';
    std::string compact = "\"event\":\"";
    compact += kind;
    compact += '"';
    if (l.find(spaced) == std::string_view::npos && l.find(compact) == std::string_view::npos) return false;
    const Json& e = at(i);
    auto it = e.find("event");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

std::optional<std::size_t> EventLog::newest(std::string_view kind) const {
    // The loop counts down from size() - 1 to 0, and an empty log never enters it.
    for (std::size_t i = size(); i-- > 0;) {
        if (is(i, kind)) return i;
    }
    return std::nullopt;
}

EventCount count_events(const Store& store) {
    EventCount count;
    std::optional<MappedFile> mapped;
    try {
        mapped = MappedFile::open(store.layout().events_file());
    } catch (const FileError&) {
        // An unreadable log, like a missing one, counts as zero events with no compile.
        return count;
    }
    if (!mapped) return count;
    const std::string_view all = mapped->view();
    count_stretch(all, count);
    // Newest first; a torn last line is passed over.
    std::size_t upto = all.size();
    // Walks back at most 16 lines from the end. Each step strips one line feed and takes the line
    // before it, stopping at the first line that parses as an object.
    for (int tries = 0; tries < 16 && upto > 0; ++tries) {
        std::size_t stop = upto;
        if (all[stop - 1] == '\n') --stop;
        std::size_t begin = stop;
        while (begin > 0 && all[begin - 1] != '\n') --begin;
        if (stop > begin) {
            std::optional<Json> event = try_parse_json(all.substr(begin, stop - begin));
            if (event && event->is_object()) {
                if (auto it = event->find("at"); it != event->end() && it->is_string()) {
                    count.last_at = it->get<std::string>();
                } else if (it != event->end()) {
                    // A non-string "at" is kept in its text form. An object without "at" still
                    // ends the search and leaves last_at empty.
                    count.last_at = json_as_text(*it);
                }
                break;
            }
        }
        upto = begin;
    }
    return count;
}

EventCount count_events_cached(const Store& store) {
    EventCount out;
    const std::string log_path = store.layout().events_file();
    const std::string cache_path = store.layout().events_summary_file();
    struct stat st {};
    // A missing path, or anything but a regular file, gives the zero count and leaves the cache
    // untouched.
    if (::stat(log_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::optional<Json> cache;
    try {
        cache = read_json_file(cache_path);
    } catch (const QuarnError&) {
        // A damaged cache is counted afresh.
    }
    std::uint64_t from = 0;
    ClosingFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return out;
    auto read_piece = [&](std::uint64_t at, std::uint64_t to) {
        std::optional<std::string> bytes = read_range(fd.fd, at, static_cast<std::size_t>(to - at));
        return bytes ? std::move(*bytes) : std::string();
    };
    if (cache && cache->is_object()) {
        const std::uint64_t cached = cache->value("size", std::uint64_t{0});
        const std::string tail = cache->value("tail", std::string());
        // The cache holds only when the log has not shrunk below its recorded size. The up to 64
        // bytes ending there must also match the stored tail and end in a line feed; a cache at
        // size 1000 checks bytes 936 to 999. A log replaced by a merge fails this check and is
        // counted from 0.
        if (cached > 0 && cached <= size) {
            const std::uint64_t at = cached >= TAIL_BYTES ? cached - TAIL_BYTES : 0;
            const std::string bytes = read_piece(at, cached);
            if (hex_of(bytes) == tail && !bytes.empty() && bytes.back() == '\n') {
                from = cached;
                out.events = cache->value("events", std::int64_t{0});
                out.last_compile = cache->value("last_compile", std::int64_t{-1});
            }
        }
    }
    // Only the bytes from the cached size onward are counted, and their counts are added to the
    // cached totals.
    if (from < size) count_stretch(read_piece(from, size), out);
    // The cache is kept only for a log that ends with a whole line.
    if (from != size && size > 0) {
        const std::uint64_t at = size >= TAIL_BYTES ? size - TAIL_BYTES : 0;
        const std::string bytes = read_piece(at, size);
        if (!bytes.empty() && bytes.back() == '\n') {
            Json c = Json::object();
            c["size"] = size;
            c["events"] = out.events;
            c["last_compile"] = out.last_compile;
            c["tail"] = hex_of(bytes);
            try {
                atomic_write(cache_path, json_indented(c));
            } catch (const QuarnError&) {
                // A store the hook cannot write to is counted afresh next time.
            }
        }
    }
    return out;
}

}  // namespace quarn
