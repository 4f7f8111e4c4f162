#include "store/markers.hpp"

#include "store/event_log.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_set>

#include "store/store.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

constexpr std::string_view ARROW = "\u2192";
constexpr std::string_view MIDDLE_DOT = "\u00b7";

// Lines split at every line break: \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        if (c == '\r') {
            len = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
            len = 1;
        } else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            len = 2;
        } else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            len = 3;
        }
        if (len) {
            lines.push_back(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) lines.push_back(text.substr(start));
    return lines;
}

// Byte offset of the first case-insensitive occurrence of the (ASCII) needle, or npos. Every
// assistant turn of every saved session is searched for the marker, so the search runs at memchr's
// pace: it looks for the needle's letter that is rarest in ordinary text, in both cases, and
// compares the whole needle only where that letter stands.
std::size_t find_nocase(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > hay.size()) return std::string_view::npos;
    static constexpr std::string_view RARE_FIRST = "zqxjkvbpygfwmucldrhsnioate";
    std::size_t anchor = 0;
    std::size_t rank = RARE_FIRST.size();
    for (std::size_t k = 0; k < needle.size(); ++k) {
        const std::size_t r = RARE_FIRST.find(ascii_lower(needle[k]));
        if (r != std::string_view::npos && r < rank) {
            rank = r;
            anchor = k;
        }
    }
    const char lower_anchor = ascii_lower(needle[anchor]);
    const char upper_anchor = (lower_anchor >= 'a' && lower_anchor <= 'z') ? static_cast<char>(lower_anchor - 'a' + 'A')
                                                                           : lower_anchor;
    const char* const base = hay.data();
    // The anchor can stand from `anchor` to `last` (the needle must fit after it).
    const std::size_t last = hay.size() - needle.size() + anchor;
    auto next = [&](char c, std::size_t from) -> std::size_t {
        if (from > last) return std::string_view::npos;
        const void* p = std::memchr(base + from, c, last - from + 1);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
    };
    std::size_t lo = next(lower_anchor, anchor);
    std::size_t hi = upper_anchor == lower_anchor ? std::string_view::npos : next(upper_anchor, anchor);
    while (lo != std::string_view::npos || hi != std::string_view::npos) {
        const std::size_t at = std::min(lo, hi);
        const std::size_t start = at - anchor;
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(hay[start + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return start;
        if (at == lo) {
            lo = next(lower_anchor, at + 1);
        } else {
            hi = next(upper_anchor, at + 1);
        }
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0, at = 0;
    while ((at = text.find(what, start)) != std::string_view::npos) {
        out.append(text.substr(start, at - start));
        out.append(with);
        start = at + what.size();
    }
    out.append(text.substr(start));
    return out;
}

// Removes a leading run of "-", "•", "*" and blanks.
std::string strip_bullets(std::string_view s) {
    constexpr std::string_view BULLET = "\u2022";
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '-' || s[i] == '*' || s[i] == ' ') {
            ++i;
        } else if (s.substr(i, BULLET.size()) == BULLET) {
            i += BULLET.size();
        } else {
            break;
        }
    }
    return std::string(s.substr(i));
}

// Removes backticks, "*", "_" and blanks from both ends.
std::string strip_marks(std::string_view s) {
    auto mark = [](char c) { return c == '`' || c == '*' || c == '_' || c == ' '; };
    std::size_t b = 0, e = s.size();
    while (b < e && mark(s[b])) ++b;
    while (e > b && mark(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

class Reader {
public:
    // Takes one piece; true when it held a trait (new or already seen in this reply).
    bool take(std::string_view raw) {
        std::string piece = trim(strip_marks(trim(strip_bullets(trim(raw)))));
        if (piece.empty()) return false;
        std::string trait, changed;
        std::size_t arrow = piece.find(ARROW);
        if (arrow == std::string::npos) {
            trait = piece;
        } else {
            trait = piece.substr(0, arrow);
            changed = trim(std::string_view(piece).substr(arrow + ARROW.size()));
        }
        trait = trim(strip_marks(trim(trait)));
        if (trait.empty()) return false;
        std::string key = trait_key(trait);
        if (seen_.insert(key).second) out_.push_back(AppliedTrait{std::move(trait), std::move(changed)});
        return true;
    }

    std::vector<AppliedTrait> result() && { return std::move(out_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<AppliedTrait> out_;
};

}  // namespace

bool has_marker(std::string_view text) { return find_nocase(text, MARKER) != std::string_view::npos; }

std::string trait_key(std::string_view trait) { return collapse(lower(trait)); }

std::vector<AppliedTrait> parse_marker(std::string_view reply) {
    Reader reader;
    const std::string_view marker = MARKER;
    std::vector<std::string_view> lines = split_lines(reply);
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i];
        std::size_t at = find_nocase(line, marker);
        if (at == std::string_view::npos) {
            ++i;
            continue;
        }
        std::string after = replace_all(replace_all(line.substr(at + marker.size()), "</summary>", " "), "`", " ");
        bool own = false;
        for (std::string_view piece : split_on(after, MIDDLE_DOT)) own |= reader.take(piece);
        ++i;
        // A marker line that names traits of its own ends there: what follows it is the answer
        // (the plain form asks for a blank line and then the answer), even when a line of the
        // answer happens to hold an arrow.
        if (own) continue;
        while (i < lines.size() && is_blank(lines[i])) ++i;
        while (i < lines.size()) {
            std::string_view body = lines[i];
            if (is_blank(body) || body.find(ARROW) == std::string_view::npos ||
                body.find("</details>") != std::string_view::npos || has_marker(body)) {
                break;
            }
            for (std::string_view piece : split_on(body, MIDDLE_DOT)) reader.take(piece);
            ++i;
        }
        // The line that stopped the body is examined again as a possible marker line.
    }
    return std::move(reader).result();
}

namespace {

struct TurnView {
    std::int64_t index = -1;
    std::string_view role;
    std::string_view text;
};

int record_turns(const Store& store, const std::string& session_id, const std::vector<TurnView>& turns) {
    if (session_id.empty() || turns.empty()) return 0;
    // Only turns that could carry a marker make the log worth reading.
    std::vector<const TurnView*> marked;
    for (const TurnView& t : turns) {
        if (t.role == "assistant" && has_marker(t.text)) marked.push_back(&t);
    }
    if (marked.empty()) return 0;

    // The turns already recorded for this session. Only lines naming the event kind and the
    // session are parsed, so a long log costs one pass over its bytes.
    std::set<std::int64_t> recorded;
    const EventLog log = EventLog::read(store);
    const std::string quoted_id = json_quote(session_id);
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log.line(i).find(quoted_id) == std::string_view::npos || !log.is(i, event_kind::applied)) continue;
        const Json& e = log.at(i);
        auto sid = e.find("session_id");
        auto turn = e.find("turn");
        if (sid == e.end() || !sid->is_string() || sid->get_ref<const std::string&>() != session_id) continue;
        if (turn != e.end() && turn->is_number_integer()) recorded.insert(turn->get<std::int64_t>());
    }

    int count = 0;
    for (const TurnView* t : marked) {
        if (recorded.count(t->index)) continue;
        std::vector<AppliedTrait> traits = parse_marker(t->text);
        if (traits.empty()) continue;
        Json fields = Json::object();
        fields["session_id"] = session_id;
        fields["turn"] = t->index;
        Json names = Json::array(), changes = Json::array();
        for (const AppliedTrait& a : traits) {
            names.push_back(a.trait);
            changes.push_back(a.changed);
        }
        fields["traits"] = std::move(names);
        fields["changes"] = std::move(changes);
        store.append_event(event_kind::applied, fields);
        recorded.insert(t->index);
        ++count;
    }
    return count;
}

}  // namespace

int record_from_session(const Store& store, const Session& session) {
    std::vector<TurnView> turns;
    turns.reserve(session.turns.size());
    for (const Turn& t : session.turns) turns.push_back(TurnView{t.index, t.role, t.text});
    return record_turns(store, session.session_id, turns);
}

int record_from_session(const Store& store, const Json& document) {
    if (!document.is_object()) return 0;
    auto sid = document.find("session_id");
    auto list = document.find("turns");
    if (sid == document.end() || !sid->is_string() || list == document.end() || !list->is_array()) return 0;
    std::vector<TurnView> turns;
    for (const Json& t : *list) {
        if (!t.is_object()) continue;
        TurnView v;
        auto index = t.find("index");
        if (index != t.end() && index->is_number_integer()) v.index = index->get<std::int64_t>();
        auto role = t.find("role");
        if (role != t.end() && role->is_string()) v.role = role->get_ref<const std::string&>();
        auto text = t.find("text");
        if (text != t.end() && text->is_string()) v.text = text->get_ref<const std::string&>();
        turns.push_back(v);
    }
    return record_turns(store, sid->get_ref<const std::string&>(), turns);
}

}  // namespace quarn
