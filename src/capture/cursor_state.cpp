/*
 * Reads Cursor's SQLite state store for what transcripts lack: chat titles, a chat's model and
 * mode, and per-reply thinking and tool outcomes. Each public reader goes through with_store,
 * which turns a missing file or a QuarnError into an empty default. For enrichment, read_bubbles
 * takes the chat record's ordered header list, fetches the listed bubbles in chunks and reduces
 * each one to BubbleFacts. group_replies then cuts them into one group per real prompt, and
 * enrich_from_store pairs the groups with the session's assistant turns in order, so the k-th
 * reply gets the k-th group.
 */
#include "capture/cursor_state.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/blocks.hpp"
#include "capture/cursor.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json_simd.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

constexpr const char* Q_TITLE = "SELECT value FROM composerHeaders WHERE composerId = ?";
// A null isSubagent counts as not a subagent, so such chats keep their titles.
constexpr const char* Q_TITLES =
    "SELECT composerId, value FROM composerHeaders WHERE COALESCE(isSubagent, 0) = 0";
// The keys read here are "composerData:{chat id}" for a chat record and "bubbleId:{chat
// id}:{bubble id}" for its bubbles.
constexpr const char* Q_KEY = "SELECT value FROM cursorDiskKV WHERE key = ?";

// Characters of a bubble's excerpt searched for a crash word.
constexpr std::size_t CRASH_WINDOW = 400;

// Runs `body` over an open read-only connection; a missing file or any failure gives `fallback`.
template <class T, class F>
T with_store(const std::string& db, T fallback, F&& body) {
    const std::string& path = db;
    if (path.empty() || !file_exists(path)) return fallback;
    try {
        SqliteReader reader(path, STATE_BUSY_TIMEOUT_MS);
        return body(reader);
    } catch (const QuarnError&) {
        return fallback;
    }
}

// A stored value as a JSON object: bytes decoded as UTF-8 with replacement; anything that is
// not a JSON object counts as absent.
std::optional<Json> object_of(const SqliteValue& value) {
    if (!value) return std::nullopt;
    // Bytes are sanitized before parsing, so a stray invalid byte does not make the whole value
    // absent.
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


// The chat's composerData value from the first row, as an object; nothing when there is no row,
// the value is null, or it is not a JSON object.
std::optional<Json> chat_record(SqliteReader& reader, const std::string& composer_id) {
    std::optional<Json> record;
    reader.query(Q_KEY, {"composerData:" + composer_id}, [&](const SqliteRow& row) {
        record = object_of(row.empty() ? SqliteValue() : row[0]);
        return false;  // the first row
    });
    return record;
}

// One entry of the chat's header list. person is set when the header's type is 1, and such bubbles
// are the candidates for prompts.
struct Header {
    std::string bubble_id;
    bool person = false;
};

using simdjson::dom::element;
using simdjson::dom::element_type;

// Trimmed text of a string member; empty when absent or not a string.
std::string trimmed(element obj, std::string_view key) { return trim(string_member(obj, key).value_or(std::string_view())); }

// A non-blank thinking, given as an object's text or as a string, wins. Otherwise each
// allThinkingBlocks entry is used: an object gives its text, or its thinking when the text is
// absent or empty, and a string gives itself. The trimmed non-blank pieces are joined with blank
// lines.
std::string bubble_thinking(element bubble) {
    if (std::optional<element> th = last_member(bubble, "thinking")) {
        std::string t;
        if (th->type() == element_type::OBJECT) t = trimmed(*th, "text");
        else if (th->type() == element_type::STRING) t = trim(th->get_string().value_unsafe());
        if (!t.empty()) return t;
    }
    std::optional<element> blocks = last_member(bubble, "allThinkingBlocks");
    if (!blocks || blocks->type() != element_type::ARRAY) return "";
    std::vector<std::string> pieces;
    const simdjson::dom::array list = blocks->get_array().value_unsafe();
    for (element b : list) {
        std::string_view piece;
        if (b.type() == element_type::OBJECT) {
            std::optional<std::string_view> text = string_member(b, "text");
            if (text && !text->empty()) piece = *text;
            else piece = string_member(b, "thinking").value_or(std::string_view());
        } else if (b.type() == element_type::STRING) {
            piece = b.get_string().value_unsafe();
        }
        std::string t = trim(piece);
        if (!t.empty()) pieces.push_back(std::move(t));
    }
    return join(pieces, "\n\n");
}

bool is_failure_word(const std::string& status) {
    // The whole lowercased status must equal a listed word; a substring match does not count.
    std::string l = lower(status);
    for (std::string_view s : ERROR_STATUSES) {
        if (l == s) return true;
    }
    return false;
}

// Nothing when toolFormerData is not an object, or gives no name, status or excerpt. Failure is
// decided in order: the status word, then additionalData.status, then a crash word within the
// excerpt's first CRASH_WINDOW characters. Example: a status that is no failure word, paired with
// a failing additionalData.status, keeps its status but sets error.
std::optional<ToolResult> bubble_outcome(element bubble) {
    std::optional<element> tfd = last_member(bubble, "toolFormerData");
    if (!tfd || tfd->type() != element_type::OBJECT) return std::nullopt;
    const element d = *tfd;
    auto text_of = [&](std::string_view key) {
        std::optional<element> v = last_member(d, key);
        return v ? trim(text_of_element(*v)) : std::string();
    };
    ToolResult r;
    r.name = text_of("name");
    std::string status = text_of("status");
    if (std::optional<element> result = last_member(d, "result")) {
        if (result->type() == element_type::STRING) {
            r.excerpt = cp_prefix(result->get_string().value_unsafe(), MAX_EXCERPT);
        } else if (result->type() == element_type::OBJECT) {
            // Object results are serialized before being cut to MAX_EXCERPT; arrays and other
            // kinds give no excerpt.
            r.excerpt = cp_prefix(write_json(json_of_element(*result), {-1, true, false}), MAX_EXCERPT);
        }
    }
    if (r.name.empty() && status.empty() && r.excerpt.empty()) return std::nullopt;
    bool failed = is_failure_word(status);
    std::optional<element> extra = last_member(d, "additionalData");
    if (!failed && extra && extra->type() == element_type::OBJECT) {
        if (std::optional<element> s = last_member(*extra, "status")) failed = is_failure_word(text_of_element(*s));
    }
    if (!failed) failed = is_crash(cp_prefix(r.excerpt, CRASH_WINDOW));
    if (std::optional<element> call_id = last_member(d, "toolCallId")) r.tool_use_id = text_of_element(*call_id);
    // The stored status is kept as given; only a missing one becomes "error" or "ok".
    r.status = !status.empty() ? status : failed ? "error" : "ok";
    r.error = failed;
    return r;
}

// A number member equal to 1.
bool number_is_one(element obj, std::string_view key) {
    // Integer or floating 1 counts; the string "1" or true does not.
    std::optional<element> v = last_member(obj, key);
    if (!v) return false;
    switch (v->type()) {
        case element_type::INT64: return v->get_int64().value_unsafe() == 1;
        case element_type::UINT64: return v->get_uint64().value_unsafe() == 1;
        case element_type::DOUBLE: return v->get_double().value_unsafe() == 1.0;
        default: return false;
    }
}

// The chat's headers in order, and what each fetched bubble says by its id.
struct Bubbles {
    std::vector<Header> headers;
    std::unordered_map<std::string, BubbleFacts> by_id;
};

// One bubble read with the given parser. The value is parsed from the caller's buffer (the parser
// copies it once into its padded one); bytes that are not UTF-8 are decoded with replacement.
std::optional<BubbleFacts> bubble_in(simdjson::dom::parser& parser, std::string_view raw, bool person_by_header) {
    element bubble;
    auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), true).get(bubble);
    simdjson::padded_string clean;
    if (error == simdjson::UTF8_ERROR) {
        clean = simdjson::padded_string(sanitize_utf8(raw));
        // The retry parses a sanitized copy that lives until the facts are extracted.
        error = parser.parse(clean).get(bubble);
    }
    if (error || bubble.type() != element_type::OBJECT) return std::nullopt;
    BubbleFacts facts;
    facts.type_one = number_is_one(bubble, "type");
    // Text is kept only for bubbles that may be prompts, type 1 by the bubble or person by its
    // header, so reply texts are not held for the whole chat.
    if (facts.type_one || person_by_header) {
        facts.text = std::string(string_member(bubble, "text").value_or(std::string_view()));
    }
    facts.thinking = bubble_thinking(bubble);
    facts.outcome = bubble_outcome(bubble);
    return facts;
}

// The chat's headers in order and what its fetched bubbles say, BUBBLE_CHUNK keys per query; each
// bubble is reduced to that as it arrives, so the chat is never held as parsed trees. Nothing when
// the chat record has no header list; an error in any chunk throws (and so discards everything).
std::optional<Bubbles> read_bubbles(SqliteReader& reader, const std::string& composer_id) {
    // The chat record is read where it stands: only its header list is wanted, and it can be long.
    simdjson::dom::parser record_parser;
    // record_parser and record_text live outside the callback because list points into their
    // parsed tree, which must stay alive while the headers are walked.
    simdjson::padded_string record_text;
    std::optional<element> list;
    reader.query_views(Q_KEY, {"composerData:" + composer_id}, [&](const SqliteViewRow& row) {
        if (row.empty() || !row[0]) return false;
        record_text = is_valid_utf8(*row[0]) ? simdjson::padded_string(*row[0]) : simdjson::padded_string(sanitize_utf8(*row[0]));
        element root;
        if (record_parser.parse(record_text).get(root) || root.type() != element_type::OBJECT) return false;
        list = last_member(root, "fullConversationHeadersOnly");
        return false;  // the first row
    });
    if (!list || list->type() != element_type::ARRAY) return std::nullopt;

    Bubbles out;
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen, person;
    const simdjson::dom::array headers = list->get_array().value_unsafe();
    for (element h : headers) {
        if (h.type() != element_type::OBJECT) continue;
        std::optional<element> id = last_member(h, "bubbleId");
        if (!id) continue;
        // The id is read as text even when it is not stored as a string.
        Header header{text_of_element(*id), number_is_one(h, "type")};
        if (header.person) person.insert(header.bubble_id);
        // Duplicate ids keep every header entry but fetch their bubble only once.
        if (seen.insert(header.bubble_id).second) {
            keys.push_back("bubbleId:" + composer_id + ":" + header.bubble_id);
        }
        out.headers.push_back(std::move(header));
    }
    for (std::size_t start = 0; start < keys.size(); start += BUBBLE_CHUNK) {
        // On the last chunk n is the remainder, so the placeholder count always matches params.
        std::size_t n = std::min(BUBBLE_CHUNK, keys.size() - start);
        std::vector<std::string> params(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                        keys.begin() + static_cast<std::ptrdiff_t>(start + n));
        std::string sql = "SELECT key, value FROM cursorDiskKV WHERE key IN (";
        for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
        sql += ")";
        // One parser per chunk, reused for every row of that chunk.
        simdjson::dom::parser parser;
        reader.query_views(sql, params, [&](const SqliteViewRow& row) {
            if (row.size() < 2 || !row[0] || !row[1]) return true;
            const std::string_view key = *row[0];
            std::size_t colon = key.rfind(':');
            // The id after the key's last colon is the same one stored in person.
            std::string bubble_id(colon == std::string_view::npos ? key : key.substr(colon + 1));
            std::optional<BubbleFacts> facts = bubble_in(parser, *row[1], person.count(bubble_id) > 0);
            // A later row for the same id replaces the earlier one.
            if (facts) out.by_id.insert_or_assign(std::move(bubble_id), std::move(*facts));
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
        // Headers whose bubble was not returned, or did not parse, are skipped.
        if (it == bubbles.by_id.end()) continue;
        const BubbleFacts& b = it->second;
        if (h.person || b.type_one) {
            const std::string& raw = b.text;
            std::string prompt = spoken_user_text(raw);
            // A person bubble with no real prompt (empty, or chrome in raw or cut form) is dropped
            // entirely: it neither opens a group nor joins the current one.
            if (prompt.empty() || is_chrome(raw) || is_chrome(prompt)) continue;
            groups.emplace_back();
            continue;
        }
        // A repeated header adds the same bubble to the group again.
        if (!groups.empty()) groups.back().push_back(&b);
    }
    return groups;
}

}  // namespace

std::string cursor_state_db(const Settings& settings) {
    // The setting wins even when no file exists there.
    if (!settings.cursor_state_db.empty()) return settings.cursor_state_db;
    const std::string& home = settings.home;
    if (home.empty()) return "";
    static const char* const CANDIDATES[] = {
        "Library/Application Support/Cursor/User/globalStorage/state.vscdb",
        ".config/Cursor/User/globalStorage/state.vscdb",
        "AppData/Roaming/Cursor/User/globalStorage/state.vscdb",
    };
    for (const char* rel : CANDIDATES) {
        std::string p = path_join(home, rel);
        if (file_exists(p)) return p;
    }
    // When none exists, the first location is returned; with_store then treats the missing file as
    // no store.
    return path_join(home, CANDIDATES[0]);
}

// The first header row for the chat gives its trimmed JSON name; empty for an empty id, a missing
// row, a non-object value or a non-string name.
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
            // Rows with a null or empty id or value are skipped, as are blank names; ids are
            // sanitized before they key the map.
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
        // The surface is unifiedMode, or forceMode when that is blank; the model comes from
        // modelConfig.modelName.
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
        // The group index advances for every assistant turn, even when the group adds nothing.
        if (g >= groups.size()) break;  // replies beyond the store's groups are left alone
        const auto& group = groups[g++];
        std::vector<std::string> pieces;
        std::vector<ToolResult> outcomes;
        for (const BubbleFacts* b : group) {
            if (!b->thinking.empty()) pieces.push_back(b->thinking);
            if (b->outcome) outcomes.push_back(*b->outcome);
        }
        std::string thinking = join(pieces, "\n\n");
        // Thinking is appended only when the turn's thinking does not already contain the group's
        // joined thinking, so running enrichment twice adds nothing. Example: a turn with "A" and
        // a group with "B" gives "A\n\nB"; a second run finds "B" inside and leaves it.
        if (!thinking.empty() && turn.thinking.find(thinking) == std::string::npos) {
            turn.thinking = turn.thinking.empty() ? thinking : trim(turn.thinking + "\n\n" + thinking);
            ++counts.thinking;
        }
        // Store outcomes fill a turn only when the transcript gave it none; counts.outcomes adds
        // how many were filled.
        if (turn.outcomes.empty() && !outcomes.empty()) {
            counts.outcomes += outcomes.size();
            turn.outcomes = std::move(outcomes);
        }
    }
    return counts;
}

std::optional<BubbleFacts> read_bubble(std::string_view value, bool person_by_header) {
    // A fresh parser for each call, for one-off values outside a chunked read.
    simdjson::dom::parser parser;
    return bubble_in(parser, value, person_by_header);
}

}  // namespace quarn
