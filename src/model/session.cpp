/*
 * Converts captured sessions between their in-memory form (turns, tool calls, tool results and a
 * signature of models) and the JSON session document. Two kinds of reader accept the same
 * document: the tree readers (from_dict) and simdjson readers that work straight from the text.
 * Both tolerate missing or mistyped fields but require a session_id, turn indices and tool-call
 * names, and they fail with the same messages. read_session_document_outlining speeds up a re-read
 * by taking the leading turns only in outline. session_document writes the text member by member,
 * can reuse turn bytes written before, and reports the byte range such a later read needs.
 */
#include "model/session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json_simd.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Tolerant text: absent or null gives empty text; any other value its text.
std::string text_of(const Json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return "";
    return json_as_text(*it);
}

// Reads a JSON value as a whole number where a loose reading allows one. Integers stay as they
// are, floats are truncated toward zero and booleans become 1 or 0. A text counts if, once
// surrounding whitespace is trimmed, it is an optional sign followed by digits. Anything else, or
// a non-finite float, gives no value.
std::optional<std::int64_t> integer_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
        std::size_t e = s.find_last_not_of(" \t\n\r\f\v");
        // An empty or all-whitespace text has no number; when b is found, e is found too, so the
        // substring is well formed.
        if (b == std::string::npos) return std::nullopt;
        std::string t = s.substr(b, e - b + 1);
        std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        // A sign alone, such as "-", is not a number.
        if (i >= t.size()) return std::nullopt;
        for (std::size_t k = i; k < t.size(); ++k) {
            if (!(t[k] >= '0' && t[k] <= '9') && t[k] != '_') return std::nullopt;
        }
        errno = 0;
        long long n = std::strtoll(t.c_str(), nullptr, 10);
        // strtoll sets errno for a value outside long long, and that then gives no number rather
        // than a clamped one.
        if (errno) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// A result's "error" as a loose truth test reads it: true, a non-zero number, a non-empty text,
// list or object.
bool error_flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Every number is compared as a double, so 0, 0.0 and -0.0 all read as false.
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

}  // namespace

// The digest is the first 16 hex characters of the SHA-256 of the arguments written as JSON text,
// so arguments that write identically share a digest.
std::string ToolCall::digest(const Json& args) {
    std::string text = write_json(args, {-1, true, true});
    return sha256_hex(text).substr(0, 16);
}

Json ToolCall::to_dict() const {
    Json d = Json::object();
    d["name"] = name;
    d["target"] = target;
    d["args_digest"] = args_digest;
    d["id"] = id;
    d["payload"] = payload;
    return d;
}

// Only a non-object or a missing name fails. A name present as null passes and, like every other
// field, reads through text_of.
ToolCall ToolCall::from_dict(const Json& d) {
    if (!d.is_object() || !d.contains("name")) {
        throw SessionDocumentError("a tool call of the session document has no name.");
    }
    ToolCall c;
    c.name = text_of(d, "name");
    c.target = text_of(d, "target");
    c.args_digest = text_of(d, "args_digest");
    c.id = text_of(d, "id");
    c.payload = text_of(d, "payload");
    return c;
}

Json ToolResult::to_dict() const {
    Json d = Json::object();
    d["tool_use_id"] = tool_use_id;
    d["name"] = name;
    d["status"] = status;
    d["error"] = error;
    d["excerpt"] = excerpt;
    return d;
}

ToolResult ToolResult::from_dict(const Json& d) {
    ToolResult r;
    // Unlike a tool call, a result that is not an object does not fail: it reads as a default
    // result.
    if (!d.is_object()) return r;
    r.tool_use_id = text_of(d, "tool_use_id");
    r.name = text_of(d, "name");
    r.status = text_of(d, "status");
    auto it = d.find("error");
    // An absent error keeps the member's default.
    if (it != d.end()) r.error = error_flag(*it);
    r.excerpt = text_of(d, "excerpt");
    return r;
}

Json Turn::to_dict() const {
    Json d = Json::object();
    d["index"] = index;
    d["role"] = role;
    d["text"] = text;
    d["thinking"] = thinking;
    Json t = Json::array();
    for (const auto& c : tools) t.push_back(c.to_dict());
    d["tools"] = std::move(t);
    Json o = Json::array();
    for (const auto& r : outcomes) o.push_back(r.to_dict());
    d["outcomes"] = std::move(o);
    Json p = Json::array();
    for (const auto& s : paths) p.push_back(s);
    d["paths"] = std::move(p);
    d["model"] = model;
    return d;
}

Turn Turn::from_dict(const Json& d) {
    if (!d.is_object()) throw SessionDocumentError("a turn of the session document is not an object.");
    auto it = d.find("index");
    if (it == d.end()) throw SessionDocumentError("a turn of the session document has no index.");
    // The index goes through integer_of, so 3, 3.0 and "3" all give index 3.
    auto idx = integer_of(*it);
    if (!idx) throw SessionDocumentError("a turn of the session document has an index that is not a number.");
    Turn t;
    t.index = *idx;
    t.role = text_of(d, "role");
    t.text = text_of(d, "text");
    t.thinking = text_of(d, "thinking");
    t.model = text_of(d, "model");
    // Lists of the wrong type are ignored rather than failing the turn; a bad tool call inside a
    // list still throws.
    if (auto ti = d.find("tools"); ti != d.end() && ti->is_array()) {
        for (const auto& e : *ti) t.tools.push_back(ToolCall::from_dict(e));
    }
    if (auto oi = d.find("outcomes"); oi != d.end() && oi->is_array()) {
        for (const auto& e : *oi) t.outcomes.push_back(ToolResult::from_dict(e));
    }
    if (auto pi = d.find("paths"); pi != d.end() && pi->is_array()) {
        for (const auto& e : *pi) t.paths.push_back(json_as_text(e));
    }
    return t;
}

// The model with the most assistant turns wins, and a tie goes to the name that sorts greater:
// counts a:2, b:2 give "b". With no counts, the first listed model stands in, or empty text if
// there is none.
std::string Signature::primary_model() const {
    if (model_turns.empty()) return models.empty() ? "" : models.front();
    const std::pair<std::string, std::int64_t>* best = nullptr;
    for (const auto& mt : model_turns) {
        if (!best || mt.second > best->second || (mt.second == best->second && mt.first > best->first)) {
            best = &mt;
        }
    }
    return best->first;
}

std::string Signature::label() const {
    static const std::string SEP = " \u00b7 ";
    // Without models the label says so, as in "cursor · model not recorded". An empty platform
    // reads "unknown platform" here but "unknown" below.
    if (models.empty()) {
        return (platform.empty() ? std::string("unknown platform") : platform) + SEP + "model not recorded";
    }
    std::string head = primary_model();
    if (mixed()) {
        // Every listed model beyond the first counts as other: three models give " (+2 other
        // models)", two give " (+1 other model)".
        std::size_t n = models.size() - 1;
        head += " (+" + std::to_string(n) + " other model" + (n == 1 ? "" : "s") + ")";
    }
    return (platform.empty() ? std::string("unknown") : platform) + SEP + head;
}

Json Signature::to_dict() const {
    Json d = Json::object();
    d["platform"] = platform;
    d["surface"] = surface;
    d["host_version"] = host_version;
    Json m = Json::array();
    for (const auto& s : models) m.push_back(s);
    d["models"] = std::move(m);
    Json mt = Json::object();
    // Later assignment overwrites, so a repeated name keeps its last count.
    for (const auto& [k, v] : model_turns) mt[k] = v;
    d["model_turns"] = std::move(mt);
    return d;
}

Signature Signature::from_dict(const Json& d) {
    Signature s;
    if (!d.is_object()) return s;
    s.platform = text_of(d, "platform");
    s.surface = text_of(d, "surface");
    s.host_version = text_of(d, "host_version");
    if (auto it = d.find("models"); it != d.end() && it->is_array()) {
        for (const auto& e : *it) s.models.push_back(json_as_text(e));
    }
    if (auto it = d.find("model_turns"); it != d.end() && it->is_object()) {
        // A count that integer_of cannot read becomes 0 rather than failing the document.
        for (const auto& [k, v] : it->items()) s.model_turns.emplace_back(k, integer_of(v).value_or(0));
    }
    return s;
}

const Turn* Session::turn(std::int64_t index) const {
    // Turns usually stand at their own index, so turns[index] is tried first. If that turn's index
    // differs (indices 5 and 6 stored at 0 and 1), a scan finds the match. Negative indices never
    // match.
    if (index < 0) return nullptr;
    if (static_cast<std::uint64_t>(index) < turns.size() && turns[static_cast<std::size_t>(index)].index == index) {
        return &turns[static_cast<std::size_t>(index)];
    }
    for (const Turn& t : turns) {
        if (t.index == index) return &t;
    }
    return nullptr;
}

// The pointers point into turns and last only while turns is not reallocated or destroyed.
std::vector<const Turn*> Session::assistant_turns() const {
    std::vector<const Turn*> out;
    for (const Turn& t : turns) {
        if (t.role == "assistant") out.push_back(&t);
    }
    return out;
}

// Rebuilds the signature from the assistant turns and also writes fallback_model into each
// assistant turn that has no model. Models are listed in first-seen order with their turn counts.
// Models a, empty, a with fallback b give models [a, b] and counts a:2, b:1; with an empty
// fallback, the model-less turn is not counted.
const Signature& Session::build_signature(const std::string& platform, const std::string& surface,
                                          const std::string& host_version, const std::string& fallback_model) {
    Signature sig;
    sig.platform = platform;
    sig.surface = surface;
    sig.host_version = host_version;
    for (Turn& t : turns) {
        if (t.role != "assistant") continue;
        if (t.model.empty()) {
            if (fallback_model.empty()) continue;
            t.model = fallback_model;
        }
        bool seen = false;
        for (auto& mt : sig.model_turns) {
            if (mt.first == t.model) {
                ++mt.second;
                seen = true;
                break;
            }
        }
        if (!seen) {
            sig.models.push_back(t.model);
            sig.model_turns.emplace_back(t.model, 1);
        }
    }
    // Replaces any earlier signature; the reference returned is the session's own member.
    signature = std::move(sig);
    return signature;
}

Json Session::to_dict() const {
    Json d = Json::object();
    d["session_id"] = session_id;
    d["title"] = title;
    d["host"] = host;
    d["source_path"] = source_path;
    d["captured_at"] = captured_at;
    d["workspace"] = workspace;
    d["signature"] = signature.to_dict();
    Json t = Json::array();
    for (const Turn& turn : turns) t.push_back(turn.to_dict());
    d["turns"] = std::move(t);
    return d;
}

Session Session::from_dict(const Json& d) {
    // session_id is the only required member; every other one falls back to empty text or a
    // default.
    if (!d.is_object() || !d.contains("session_id")) {
        throw SessionDocumentError("the session document has no session_id.");
    }
    Session s;
    s.session_id = json_as_text(d["session_id"]);
    s.title = text_of(d, "title");
    s.host = text_of(d, "host");
    s.source_path = text_of(d, "source_path");
    s.captured_at = text_of(d, "captured_at");
    s.workspace = text_of(d, "workspace");
    // An absent or null signature keeps the default one.
    if (auto it = d.find("signature"); it != d.end() && !it->is_null()) s.signature = Signature::from_dict(*it);
    if (auto it = d.find("turns"); it != d.end() && it->is_array()) {
        s.turns.reserve(it->size());
        for (const auto& e : *it) s.turns.push_back(Turn::from_dict(e));
    }
    return s;
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The members of an object by name, the last of a repeated name winning (as in the tree).
template <std::size_t N>
std::array<std::optional<element>, N> members_of(element object, const std::array<std::string_view, N>& names) {
    // Each field is matched against the wanted names; unknown keys are skipped, and a later repeat
    // overwrites the earlier slot. The element must already be an object, since value_unsafe does
    // not check.
    std::array<std::optional<element>, N> out;
    const simdjson::dom::object fields = object.get_object().value_unsafe();
    for (auto field : fields) {
        for (std::size_t k = 0; k < N; ++k) {
            if (field.key == names[k]) {
                out[k] = field.value;
                break;
            }
        }
    }
    return out;
}

// The array of an element whose type was checked (held by value: the result object does not
// outlive the expression).
simdjson::dom::array array_at(element e) { return e.get_array().value_unsafe(); }

std::string text_or_empty(const std::optional<element>& e) { return e ? text_of_element(*e) : std::string(); }

// The order of each key list fixes the slot of each member in the arrays members_of returns. The
// readers below refer to slots by number, so the lists and the readers must change together.
constexpr std::array<std::string_view, 5> CALL_KEYS = {"name", "target", "args_digest", "id", "payload"};
constexpr std::array<std::string_view, 5> RESULT_KEYS = {"tool_use_id", "name", "status", "error", "excerpt"};
constexpr std::array<std::string_view, 8> TURN_KEYS = {"index", "role", "text", "thinking", "model", "tools", "outcomes", "paths"};
constexpr std::array<std::string_view, 8> SESSION_KEYS = {"session_id", "title", "host", "source_path", "captured_at", "workspace", "signature", "turns"};

// Mirrors ToolCall::from_dict, messages included, so both readers fail alike.
ToolCall call_of(element e) {
    if (e.type() != element_type::OBJECT) throw SessionDocumentError("a tool call of the session document has no name.");
    auto m = members_of(e, CALL_KEYS);
    if (!m[0]) throw SessionDocumentError("a tool call of the session document has no name.");
    ToolCall c;
    c.name = text_or_empty(m[0]);
    c.target = text_or_empty(m[1]);
    c.args_digest = text_or_empty(m[2]);
    c.id = text_or_empty(m[3]);
    c.payload = text_or_empty(m[4]);
    return c;
}

ToolResult result_of(element e) {
    ToolResult r;
    if (e.type() != element_type::OBJECT) return r;
    auto m = members_of(e, RESULT_KEYS);
    r.tool_use_id = text_or_empty(m[0]);
    r.name = text_or_empty(m[1]);
    r.status = text_or_empty(m[2]);
    // A boolean is taken directly. Any other type is converted to a tree value and tested by
    // error_flag, as in ToolResult::from_dict.
    if (m[3]) r.error = m[3]->type() == element_type::BOOL ? m[3]->get_bool().value_unsafe() : error_flag(json_of_element(*m[3]));
    r.excerpt = text_or_empty(m[4]);
    return r;
}

Turn turn_of(element e) {
    if (e.type() != element_type::OBJECT) throw SessionDocumentError("a turn of the session document is not an object.");
    auto m = members_of(e, TURN_KEYS);
    if (!m[0]) throw SessionDocumentError("a turn of the session document has no index.");
    // A plain signed integer is read directly. Any other type, such as a text or a float, goes
    // through integer_of, so the same indices are accepted as by Turn::from_dict.
    std::optional<std::int64_t> idx = m[0]->type() == element_type::INT64 ? std::optional<std::int64_t>(m[0]->get_int64().value_unsafe())
                                                                          : integer_of(json_of_element(*m[0]));
    if (!idx) throw SessionDocumentError("a turn of the session document has an index that is not a number.");
    Turn t;
    t.index = *idx;
    t.role = text_or_empty(m[1]);
    t.text = text_or_empty(m[2]);
    t.thinking = text_or_empty(m[3]);
    t.model = text_or_empty(m[4]);
    if (m[5] && m[5]->type() == element_type::ARRAY) {
        for (element c : array_at(*m[5])) t.tools.push_back(call_of(c));
    }
    if (m[6] && m[6]->type() == element_type::ARRAY) {
        for (element r : array_at(*m[6])) t.outcomes.push_back(result_of(r));
    }
    if (m[7] && m[7]->type() == element_type::ARRAY) {
        for (element p : array_at(*m[7])) t.paths.push_back(text_of_element(p));
    }
    return t;
}

}  // namespace

// Reads the session from its text with a parser kept per thread, without building a tree; only the
// signature is converted to a tree value. Every member is copied into the session's own strings,
// so the result does not depend on the parser once this returns.
Session read_session_document(std::string& text, std::string_view what) {
    thread_local simdjson::dom::parser parser;
    element root = parse_in_place(parser, text, what);
    // A non-object root fails with the same message Session::from_dict gives.
    if (root.type() != element_type::OBJECT) throw SessionDocumentError("the session document has no session_id.");
    auto m = members_of(root, SESSION_KEYS);
    if (!m[0]) throw SessionDocumentError("the session document has no session_id.");
    Session s;
    s.session_id = text_of_element(*m[0]);
    s.title = text_or_empty(m[1]);
    s.host = text_or_empty(m[2]);
    s.source_path = text_or_empty(m[3]);
    s.captured_at = text_or_empty(m[4]);
    s.workspace = text_or_empty(m[5]);
    if (m[6] && m[6]->type() != element_type::NULL_VALUE) s.signature = Signature::from_dict(json_of_element(*m[6]));
    if (m[7] && m[7]->type() == element_type::ARRAY) {
        const simdjson::dom::array list = array_at(*m[7]);
        s.turns.reserve(list.size());
        for (element t : list) s.turns.push_back(turn_of(t));
    }
    return s;
}

namespace {

// The turns of the array text[0, length), in outline; `readable` bytes may be read from `text`.
std::vector<Turn> turn_outlines(const char* text, std::size_t length, std::size_t readable, std::string_view what) {
    namespace od = simdjson::ondemand;
    // Only index, role, text and model are taken; other keys are skipped, which leaves thinking,
    // tools, outcomes and paths empty. Unlike turn_of, each taken member must have its exact type
    // (index an integer, the rest texts), or the whole read fails.
    thread_local od::parser parser;
    auto broken = [&what] {
        return SessionDocumentError("the turns of " + std::string(what) + " kept from the earlier read are not whole.");
    };
    std::vector<Turn> out;
    od::document doc;
    od::array list;
    // readable tells the parser how many bytes past the start it may touch, which covers its
    // padding beyond length.
    if (parser.iterate(text, length, readable).get(doc) || doc.get_array().get(list)) throw broken();
    for (auto item : list) {
        od::object object;
        if (item.get_object().get(object)) throw broken();
        Turn t;
        bool indexed = false;
        for (auto field : object) {
            std::string_view key;
            if (field.unescaped_key().get(key)) throw broken();
            std::string_view value;
            if (key == "index") {
                if (field.value().get_int64().get(t.index)) throw broken();
                indexed = true;
            } else if (key == "role") {
                if (field.value().get_string().get(value)) throw broken();
                t.role = std::string(value);
            } else if (key == "text") {
                if (field.value().get_string().get(value)) throw broken();
                t.text = std::string(value);
            } else if (key == "model") {
                if (field.value().get_string().get(value)) throw broken();
                t.model = std::string(value);
            }
        }
        if (!indexed) throw broken();
        out.push_back(std::move(t));
    }
    // Nothing may follow the array (a stray bracket in the range would close it early).
    const char* trailing = nullptr;
    // After the whole array is consumed, the location must lie past the end; any other result
    // means bytes remain.
    if (doc.current_location().get(trailing) != simdjson::OUT_OF_BOUNDS) throw broken();
    return out;
}

// One byte of a text changed for a while, put back when it goes.
class ByteSwapped {
public:
    // The destructor restores the old byte, also when a read inside the scope throws. Copying is
    // deleted, so the byte is never restored twice.
    ByteSwapped(char* at, char now) : at_(at), old_(*at) { *at_ = now; }
    ByteSwapped(const ByteSwapped&) = delete;
    ByteSwapped& operator=(const ByteSwapped&) = delete;
    ~ByteSwapped() { *at_ = old_; }

private:
    char* at_;
    char old_;
};

}  // namespace

// text holds size bytes and may be read READ_SLACK bytes beyond them. The range [turns_from,
// turns_from + turns_length) must cover the first turns of the turns array, from the "{" of the
// first to the "}" of the last, as session_document reports in first_turns. Those turns come back
// in outline and the rest in full; outlined receives the outline count.
Session read_session_document_outlining(char* text, std::size_t size, std::size_t turns_from,
                                        std::size_t turns_length, std::string_view what, std::size_t* outlined) {
    static_assert(READ_SLACK >= simdjson::SIMDJSON_PADDING);
    auto broken = [&what] {
        return SessionDocumentError("the turns of " + std::string(what) + " kept from the earlier read are not whole.");
    };
    const std::string_view whole(text, size);
    const std::size_t end = turns_from + turns_length;  // the byte after the last kept turn
    // Rejects an empty range, one starting at byte 0 (the "[" must lie before it), one reaching
    // the last byte (the byte at end must exist to be swapped), one whose end overflows, and one
    // not bounded by braces.
    if (turns_length == 0 || turns_from == 0 || end >= size || end < turns_from || text[turns_from] != '{' ||
        text[end - 1] != '}') {
        throw broken();
    }
    // The kept turns are the first of the array: they are read where they stand, from its "[" to
    // the byte after the last of them, which is "]" while they are read.
    std::size_t open = turns_from - 1;
    while (open > 0 && is_json_space(text[open])) --open;
    if (text[open] != '[') throw broken();
    std::vector<Turn> first;
    {
        // The byte after the kept turns, either a comma or the array's own "]", becomes "]" for
        // this read only. For [{A},{B},{C}] with A and B kept, the parser sees [{A},{B}].
        ByteSwapped closed(text + end, ']');
        // The range runs from "[" through the swapped byte, hence end + 1 - open.
        first = turn_outlines(text + open, end + 1 - open, size + READ_SLACK - open, what);
    }
    // The document without those turns (and the comma after them) is read in full.
    std::size_t after = end;
    std::size_t k = after;
    while (k < size && is_json_space(text[k])) ++k;
    // Dropping the comma after the kept turns leaves a valid array: [{A},{B},{C}] becomes [{C}],
    // and with all turns kept it becomes [].
    if (k < size && text[k] == ',') after = k + 1;
    std::string rest;
    // The capacity also holds simdjson's padding.
    rest.reserve(size - (after - turns_from) + simdjson::SIMDJSON_PADDING);
    rest.append(whole.substr(0, turns_from));
    rest.append(whole.substr(after));
    Session s = read_session_document(rest, what);
    if (outlined) *outlined = first.size();
    // Outlined turns go before the fully read ones, which restores document order.
    s.turns.insert(s.turns.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
    return s;
}

namespace {

// Bytes the document will take, roughly, so the text is allocated once.
std::size_t estimated_size(const Session& s, const TurnBytes& reuse) {
    // Reused turns are counted by their byte length, not member by member. Each turn, call, result
    // and path adds a fixed allowance for keys and punctuation, and a sixteenth on top covers
    // escapes. One turn of 1000 text bytes and nothing else gives 1024 + 160 + 1000 = 2184, plus
    // 136, so 2320.
    const std::size_t reused = std::min(reuse.count, s.turns.size());
    std::size_t n = 1024 + s.title.size() + s.source_path.size() + s.workspace.size() + reuse.bytes.size();
    for (std::size_t i = reused; i < s.turns.size(); ++i) {
        const Turn& t = s.turns[i];
        n += 160 + t.text.size() + t.thinking.size() + t.model.size();
        for (const ToolCall& c : t.tools) n += 120 + c.name.size() + c.target.size() + c.id.size() + c.payload.size();
        for (const ToolResult& r : t.outcomes) n += 120 + r.tool_use_id.size() + r.name.size() + r.excerpt.size();
        for (const std::string& p : t.paths) n += 8 + p.size();
    }
    return n + n / 16;  // escapes
}

}  // namespace

// Written member by member in exactly the form json_indented gives to_dict(), without the tree.
std::string session_document(const Session& s) { return session_document(s, TurnBytes{}, 0, nullptr); }

// Writes the document from the session directly. The first reuse.count turns (capped at the turn
// count) come from reuse.bytes as text already written. When hole is given, they are only
// accounted for, and their position is left as a hole reported through *hole. first_turns receives
// the offset and length of the first keep turns.
std::string session_document(const Session& s, const TurnBytes& reuse, std::size_t keep,
                             std::pair<std::size_t, std::size_t>* first_turns, std::size_t* hole) {
    std::string out;
    // With a hole, the reused bytes are not written into this text, so their size is taken off the
    // estimate.
    out.reserve(estimated_size(s, reuse) - (hole ? reuse.bytes.size() : 0));
    JsonStreamWriter w(out, 1);
    w.begin_object();
    w.member("session_id", s.session_id);
    w.member("title", s.title);
    w.member("host", s.host);
    w.member("source_path", s.source_path);
    w.member("captured_at", s.captured_at);
    w.member("workspace", s.workspace);
    w.key("signature");
    w.begin_object();
    const Signature& sig = s.signature;
    w.member("platform", sig.platform);
    w.member("surface", sig.surface);
    w.member("host_version", sig.host_version);
    w.key("models");
    w.begin_array();
    for (const std::string& m : sig.models) w.value(m);
    w.end_array();
    w.key("model_turns");
    w.begin_object();
    // A name given twice keeps its first place and its last count, as in to_dict().
    for (std::size_t i = 0; i < sig.model_turns.size(); ++i) {
        const std::string& name = sig.model_turns[i].first;
        bool seen = false;
        for (std::size_t k = 0; k < i && !seen; ++k) seen = sig.model_turns[k].first == name;
        if (seen) continue;
        std::int64_t count = sig.model_turns[i].second;
        for (std::size_t k = i + 1; k < sig.model_turns.size(); ++k) {
            if (sig.model_turns[k].first == name) count = sig.model_turns[k].second;
        }
        w.member(name, count);
    }
    w.end_object();
    w.end_object();
    w.key("turns");
    w.begin_array();
    const std::size_t reused = std::min(reuse.count, s.turns.size());
    std::size_t kept_from = 0, kept_to = 0;
    if (reused > 0) {
        if (hole) {
            w.elements_elsewhere(reuse.bytes.size(), reused);
        } else {
            w.elements_as_written(reuse.bytes, reused);
        }
        // kept_from is where the reused turns begin, measured back from the writer's position just
        // after them.
        kept_from = w.written() - reuse.bytes.size();
        // When the kept turns are exactly the reused ones, they end here.
        if (keep == reused) kept_to = w.written();
    }
    for (std::size_t i = reused; i < s.turns.size(); ++i) {
        const Turn& t = s.turns[i];
        // Taken before turn keep's object opens, so the kept range ends right after the "}" of
        // turn keep - 1.
        if (i == keep) kept_to = w.written();
        w.begin_object();
        // With nothing reused, the range starts at the "{" of turn 0, one byte back from the
        // position after begin_object.
        if (i == 0) kept_from = w.written() - 1;
        w.member("index", t.index);
        w.member("role", t.role);
        w.member("text", t.text);
        w.member("thinking", t.thinking);
        w.key("tools");
        w.begin_array();
        for (const ToolCall& c : t.tools) {
            w.begin_object();
            w.member("name", c.name);
            w.member("target", c.target);
            w.member("args_digest", c.args_digest);
            w.member("id", c.id);
            w.member("payload", c.payload);
            w.end_object();
        }
        w.end_array();
        w.key("outcomes");
        w.begin_array();
        for (const ToolResult& r : t.outcomes) {
            w.begin_object();
            w.member("tool_use_id", r.tool_use_id);
            w.member("name", r.name);
            w.member("status", r.status);
            w.member("error", r.error);
            w.member("excerpt", r.excerpt);
            w.end_object();
        }
        w.end_array();
        w.key("paths");
        w.begin_array();
        for (const std::string& p : t.paths) w.value(p);
        w.end_array();
        w.member("model", t.model);
        w.end_object();
    }
    // A keep at or past the turn count keeps every turn, and the range ends before the closing
    // "]".
    if (keep >= s.turns.size()) kept_to = w.written();
    w.end_array();
    w.end_object();
    if (hole) *hole = w.hole();
    if (first_turns) {
        // The kept turns end with the "}" of the last of them, before the separator of the next;
        // turns inside the reused bytes are not told apart.
        const bool known = keep > 0 && !s.turns.empty() && keep >= reused;
        *first_turns = known ? std::make_pair(kept_from, kept_to - kept_from) : std::make_pair(std::size_t{0}, std::size_t{0});
    }
    return out;
}

}  // namespace quarn
