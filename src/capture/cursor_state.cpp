#include "capture/cursor_state.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/blocks.hpp"
#include "capture/cursor.hpp"
#include "util/files.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

constexpr const char* Q_TITLE = "SELECT value FROM composerHeaders WHERE composerId = ?";
constexpr const char* Q_TITLES =
    "SELECT composerId, value FROM composerHeaders WHERE COALESCE(isSubagent, 0) = 0";
constexpr const char* Q_KEY = "SELECT value FROM cursorDiskKV WHERE key = ?";

// Characters of a bubble's excerpt searched for a crash word.
constexpr std::size_t CRASH_WINDOW = 400;

std::string resolve_db(const std::string& db) { return db.empty() ? cursor_state_db() : db; }

// Runs `body` over an open read-only connection; a missing file or any failure gives `fallback`.
template <class T, class F>
T with_store(const std::string& db, T fallback, F&& body) {
    const std::string path = resolve_db(db);
    if (!file_exists(path)) return fallback;
    try {
        SqliteReader reader(path, STATE_BUSY_TIMEOUT_MS);
        return body(reader);
    } catch (const std::exception&) {
        return fallback;
    }
}

// A stored value as a JSON object: bytes decoded as UTF-8 with replacement; anything that is
// not a JSON object counts as absent.
std::optional<Json> object_of(const SqliteValue& value) {
    if (!value) return std::nullopt;
    std::optional<Json> j = try_parse_json(sanitize_utf8(*value));
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

// The trimmed string at `key`, or empty when it is not a string.
std::string string_at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return trim(it->get_ref<const std::string&>());
}

bool is_one(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return false;
    return it->get<double>() == 1.0;
}

std::optional<Json> chat_record(SqliteReader& reader, const std::string& composer_id) {
    std::optional<Json> record;
    reader.query(Q_KEY, {"composerData:" + composer_id}, [&](const SqliteRow& row) {
        record = object_of(row.empty() ? SqliteValue() : row[0]);
        return false;  // the first row
    });
    return record;
}

struct Header {
    std::string bubble_id;
    bool person = false;
};

std::string bubble_thinking(const Json& bubble) {
    auto th = bubble.find("thinking");
    if (th != bubble.end()) {
        if (th->is_object()) {
            std::string t = string_at(*th, "text");
            if (!t.empty()) return t;
        } else if (th->is_string()) {
            std::string t = trim(th->get_ref<const std::string&>());
            if (!t.empty()) return t;
        }
    }
    auto blocks = bubble.find("allThinkingBlocks");
    if (blocks == bubble.end() || !blocks->is_array()) return "";
    std::vector<std::string> pieces;
    for (const Json& b : *blocks) {
        std::string piece;
        if (b.is_object()) {
            auto text = b.find("text");
            if (text != b.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
                piece = text->get<std::string>();
            } else {
                auto thinking = b.find("thinking");
                if (thinking != b.end() && thinking->is_string()) piece = thinking->get<std::string>();
            }
        } else if (b.is_string()) {
            piece = b.get<std::string>();
        }
        piece = trim(piece);
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return join(pieces, "\n\n");
}

bool is_failure_word(const std::string& status) {
    std::string l = lower(status);
    for (std::string_view s : ERROR_STATUSES) {
        if (l == s) return true;
    }
    return false;
}

std::optional<ToolResult> bubble_outcome(const Json& bubble) {
    auto tfd = bubble.find("toolFormerData");
    if (tfd == bubble.end() || !tfd->is_object()) return std::nullopt;
    const Json& d = *tfd;
    auto text_of = [&](const char* key) {
        auto it = d.find(key);
        return it == d.end() ? std::string() : trim(json_as_text(*it));
    };
    ToolResult r;
    r.name = text_of("name");
    std::string status = text_of("status");
    auto result = d.find("result");
    if (result != d.end()) {
        if (result->is_string()) {
            r.excerpt = cp_prefix(result->get_ref<const std::string&>(), MAX_EXCERPT);
        } else if (result->is_object()) {
            r.excerpt = cp_prefix(write_json(*result, {-1, true, false}), MAX_EXCERPT);
        }
    }
    if (r.name.empty() && status.empty() && r.excerpt.empty()) return std::nullopt;
    bool failed = is_failure_word(status);
    auto extra = d.find("additionalData");
    if (!failed && extra != d.end() && extra->is_object()) {
        auto s = extra->find("status");
        if (s != extra->end()) failed = is_failure_word(json_as_text(*s));
    }
    if (!failed) failed = is_crash(cp_prefix(r.excerpt, CRASH_WINDOW));
    auto call_id = d.find("toolCallId");
    if (call_id != d.end()) r.tool_use_id = json_as_text(*call_id);
    r.status = !status.empty() ? status : failed ? "error" : "ok";
    r.error = failed;
    return r;
}

// What one bubble says: whether its type is 1 (a prompt), its text when it may be a prompt, its
// thinking and its tool outcome.
struct BubbleFacts {
    bool type_one = false;
    std::string text;
    std::string thinking;
    std::optional<ToolResult> outcome;
};

struct Bubbles {
    std::vector<Header> headers;
    std::unordered_map<std::string, BubbleFacts> by_id;
};

// The chat's headers in order and what its fetched bubbles say, BUBBLE_CHUNK keys per query; each
// bubble is reduced to that as it arrives, so the chat is never held as parsed trees. Nothing when
// the chat record has no header list; an error in any chunk throws (and so discards everything).
std::optional<Bubbles> read_bubbles(SqliteReader& reader, const std::string& composer_id) {
    std::optional<Json> record = chat_record(reader, composer_id);
    if (!record) return std::nullopt;
    auto list = record->find("fullConversationHeadersOnly");
    if (list == record->end() || !list->is_array()) return std::nullopt;

    Bubbles out;
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen, person;
    for (const Json& h : *list) {
        if (!h.is_object()) continue;
        auto id = h.find("bubbleId");
        if (id == h.end()) continue;
        Header header{json_as_text(*id), is_one(h, "type")};
        if (header.person) person.insert(header.bubble_id);
        if (seen.insert(header.bubble_id).second) {
            keys.push_back("bubbleId:" + composer_id + ":" + header.bubble_id);
        }
        out.headers.push_back(std::move(header));
    }
    for (std::size_t start = 0; start < keys.size(); start += BUBBLE_CHUNK) {
        std::size_t n = std::min(BUBBLE_CHUNK, keys.size() - start);
        std::vector<std::string> params(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                        keys.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::string sql = "SELECT key, value FROM cursorDiskKV WHERE key IN (";
        for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
        sql += ")";
        reader.query(sql, params, [&](const SqliteRow& row) {
            if (row.size() < 2 || !row[0]) return true;
            std::optional<Json> bubble = object_of(row[1]);
            if (!bubble) return true;
            const std::string& key = *row[0];
            std::size_t colon = key.rfind(':');
            std::string bubble_id = colon == std::string::npos ? key : key.substr(colon + 1);
            BubbleFacts facts;
            facts.type_one = is_one(*bubble, "type");
            if (facts.type_one || person.count(bubble_id)) {
                auto t = bubble->find("text");
                if (t != bubble->end() && t->is_string()) facts.text = t->get<std::string>();
            }
            facts.thinking = bubble_thinking(*bubble);
            facts.outcome = bubble_outcome(*bubble);
            out.by_id.insert_or_assign(std::move(bubble_id), std::move(facts));
            return true;
        });
    }
    return out;
}

// One group per real prompt of the person, in chat order: the bubbles that follow it up to the
// next real prompt. Bubbles before the first real prompt belong to no group.
std::vector<std::vector<const BubbleFacts*>> group_replies(const Bubbles& bubbles) {
    std::vector<std::vector<const BubbleFacts*>> groups;
    for (const Header& h : bubbles.headers) {
        auto it = bubbles.by_id.find(h.bubble_id);
        if (it == bubbles.by_id.end()) continue;
        const BubbleFacts& b = it->second;
        if (h.person || b.type_one) {
            const std::string& raw = b.text;
            std::string prompt = spoken_user_text(raw);
            if (prompt.empty() || is_chrome(raw) || is_chrome(prompt)) continue;
            groups.emplace_back();
            continue;
        }
        if (!groups.empty()) groups.back().push_back(&b);
    }
    return groups;
}

}  // namespace

std::string cursor_state_db() {
    std::string v = env("QUARN_CURSOR_STATE_DB");
    if (!is_blank(v)) return expand_user(trim(v));
    const std::string home = home_dir();
    static const char* const CANDIDATES[] = {
        "Library/Application Support/Cursor/User/globalStorage/state.vscdb",
        ".config/Cursor/User/globalStorage/state.vscdb",
        "AppData/Roaming/Cursor/User/globalStorage/state.vscdb",
    };
    for (const char* rel : CANDIDATES) {
        std::string p = path_join(home, rel);
        if (file_exists(p)) return p;
    }
    return path_join(home, CANDIDATES[0]);
}

std::string load_title(const std::string& composer_id, const std::string& db) {
    if (composer_id.empty()) return "";
    return with_store(db, std::string(), [&](SqliteReader& reader) {
        std::string title;
        reader.query(Q_TITLE, {composer_id}, [&](const SqliteRow& row) {
            if (std::optional<Json> v = object_of(row.empty() ? SqliteValue() : row[0])) {
                title = string_at(*v, "name");
            }
            return false;
        });
        return title;
    });
}

std::map<std::string, std::string> load_titles(const std::string& db) {
    using Titles = std::map<std::string, std::string>;
    return with_store(db, Titles(), [&](SqliteReader& reader) {
        Titles titles;
        reader.query(Q_TITLES, {}, [&](const SqliteRow& row) {
            if (row.size() < 2 || !row[0] || row[0]->empty() || !row[1] || row[1]->empty()) return true;
            std::optional<Json> v = object_of(row[1]);
            if (!v) return true;
            std::string name = string_at(*v, "name");
            if (!name.empty()) titles[sanitize_utf8(*row[0])] = std::move(name);
            return true;
        });
        return titles;
    });
}

CursorModelConfig load_model_config(const std::string& composer_id, const std::string& db) {
    if (composer_id.empty()) return {};
    return with_store(db, CursorModelConfig(), [&](SqliteReader& reader) {
        CursorModelConfig config;
        std::optional<Json> record = chat_record(reader, composer_id);
        if (!record) return config;
        auto mc = record->find("modelConfig");
        if (mc != record->end() && mc->is_object()) config.model = string_at(*mc, "modelName");
        config.surface = string_at(*record, "unifiedMode");
        if (config.surface.empty()) config.surface = string_at(*record, "forceMode");
        return config;
    });
}

EnrichCounts enrich_from_store(Session& session, const std::string& composer_id, const std::string& db) {
    if (composer_id.empty()) return {};
    std::optional<Bubbles> bubbles = with_store(db, std::optional<Bubbles>(), [&](SqliteReader& reader) {
        return read_bubbles(reader, composer_id);
    });
    EnrichCounts counts;
    if (!bubbles || bubbles->headers.empty()) return counts;
    std::vector<std::vector<const BubbleFacts*>> groups = group_replies(*bubbles);

    std::size_t g = 0;
    for (Turn& turn : session.turns) {
        if (turn.role != "assistant") continue;
        if (g >= groups.size()) break;  // replies beyond the store's groups are left alone
        const auto& group = groups[g++];
        std::vector<std::string> pieces;
        std::vector<ToolResult> outcomes;
        for (const BubbleFacts* b : group) {
            if (!b->thinking.empty()) pieces.push_back(b->thinking);
            if (b->outcome) outcomes.push_back(*b->outcome);
        }
        std::string thinking = join(pieces, "\n\n");
        if (!thinking.empty() && turn.thinking.find(thinking) == std::string::npos) {
            turn.thinking = turn.thinking.empty() ? thinking : trim(turn.thinking + "\n\n" + thinking);
            ++counts.thinking;
        }
        if (turn.outcomes.empty() && !outcomes.empty()) {
            counts.outcomes += outcomes.size();
            turn.outcomes = std::move(outcomes);
        }
    }
    return counts;
}

}  // namespace quarn
