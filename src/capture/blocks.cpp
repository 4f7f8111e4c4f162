/*
 * Reads the tool-call and tool-result blocks of a transcript into BlockCall and ToolResult
 * records, from either an editable Json tree or a simdjson element. Each reader (call_impl,
 * result_impl, excerpt_impl) is a template over an access policy, JsonAccess or SimdAccess, that
 * offers the same small set of operations on a value handle, and the public overloads at the end
 * instantiate each reader once per policy. Shared helpers test error statuses, crash text and
 * shell tool names, and pull paths out of command text. The crash and path patterns are compiled
 * once, on first use, in function-local statics.
 */
#include "capture/blocks.hpp"

#include <algorithm>
#include <unordered_set>

#include "capture/blocks_simd.hpp"
#include "util/json_simd.hpp"
#include "capture/jsonl.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------------
// Access to a JSON value, the same for an editable Json tree and a simdjson element, so that
// each block reader is written once.

struct JsonAccess {
    using V = const Json*;  // nullptr: the key is absent

    // A handle is a pointer into the tree, so the tree must outlive every handle taken from it.
    static V root(const Json& j) { return &j; }
    static bool present(V v) { return v != nullptr; }
    static bool is_object(V v) { return v && v->is_object(); }
    static bool is_array(V v) { return v && v->is_array(); }
    static bool is_string(V v) { return v && v->is_string(); }
    static bool is_null(V v) { return v && v->is_null(); }
    // str checks nothing: callers test is_string, directly or through nonblank_string, before
    // calling it.
    static std::string_view str(V v) { return v->get_ref<const std::string&>(); }
    static bool is_true(V v) { return v && v->is_boolean() && v->get<bool>(); }
    // A non-object or absent key gives nullptr, so chained lookups such as get(get(block,
    // "input"), "path") on a block without "input" just yield nullptr again.
    static V get(V obj, std::string_view key) {
        if (!is_object(obj)) return nullptr;
        auto it = obj->find(std::string(key));
        return it == obj->end() ? nullptr : &*it;
    }
    template <class F>
    static void each(V arr, F&& f) {
        for (const Json& item : *arr) f(&item);
    }
    // Truth of a value as a loose test would see it: null, false, 0, "", [] and {} are false.
    static bool truthy(V v) {
        if (!v || v->is_null()) return false;
        if (v->is_boolean()) return v->get<bool>();
        if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() != 0;
        if (v->is_number_float()) return v->get<double>() != 0.0;
        if (v->is_string()) return !v->get_ref<const std::string&>().empty();
        if (v->is_array() || v->is_object()) return !v->empty();
        return true;
    }
    static std::string text(V v) { return v ? json_as_text(*v) : std::string(); }
    static std::string compact_ascii(V v) { return write_json(*v, {-1, true, false}); }
    // An absent input is digested as JSON null, so a call with no input still gets a digest.
    static std::string digest(V v) { return ToolCall::digest(v ? *v : Json(nullptr)); }
};

struct SimdAccess {
    // A default-made V, with ok false, plays the part of nullptr in JsonAccess: the key is absent.
    struct V {
        simdjson::dom::element e;
        bool ok = false;
    };
    using type = simdjson::dom::element_type;

    static V root(simdjson::dom::element e) { return {e, true}; }
    static bool present(V v) { return v.ok; }
    static bool is_object(V v) { return v.ok && v.e.type() == type::OBJECT; }
    static bool is_array(V v) { return v.ok && v.e.type() == type::ARRAY; }
    static bool is_string(V v) { return v.ok && v.e.type() == type::STRING; }
    static bool is_null(V v) { return v.ok && v.e.type() == type::NULL_VALUE; }
    // value_unsafe skips the error check, so this holds only after is_string.
    static std::string_view str(V v) { return v.e.get_string().value_unsafe(); }
    static bool is_true(V v) { return v.ok && v.e.type() == type::BOOL && v.e.get_bool().value_unsafe(); }
    static V get(V obj, std::string_view key) {
        if (!is_object(obj)) return {};
        // The last of repeated keys wins, as in the editable tree.
        V found;
        // The scan does not stop at the first match: for {"a":1,"a":2} the handle ends on 2.
        for (auto field : object_of(obj.e)) {
            if (field.key == key) found = {field.value, true};
        }
        return found;
    }
    template <class F>
    static void each(V arr, F&& f) {
        for (simdjson::dom::element item : array_of(arr.e)) f(V{item, true});
    }
    static bool truthy(V v) { return v.ok && quarn::truthy(v.e); }
    static std::string text(V v) { return v.ok ? text_of_element(v.e) : std::string(); }
    static std::string compact_ascii(V v) { return write_json(json_of_element(v.e), {-1, true, false}); }
    static std::string digest(V v) { return ToolCall::digest(v.ok ? json_of_element(v.e) : Json(nullptr)); }
};

template <class A>
bool nonblank_string(typename A::V v) {
    // Whitespace-only strings count as missing.
    return A::is_string(v) && !is_blank(A::str(v));
}

// The text of the first of two keys whose value is set (not null, false, 0 or empty).
template <class A>
std::string first_set_text(typename A::V block, std::string_view first, std::string_view second) {
    // The second key is read when the first is absent or falsy: {"id":"", "tool_use_id":"t1"}
    // gives "t1". A non-string value comes through text(), and nothing set gives an empty string.
    typename A::V v = A::get(block, first);
    if (!A::truthy(v)) v = A::get(block, second);
    return A::truthy(v) ? A::text(v) : std::string();
}

template <class A>
std::string excerpt_impl(typename A::V content) {
    // A string excerpt is cut to MAX_EXCERPT code points.
    if (A::is_string(content)) return cp_prefix(A::str(content), MAX_EXCERPT);
    if (A::is_array(content)) {
        std::string out;
        bool first = true;
        auto add = [&](std::string_view piece) {
            if (!first) out += '\n';
            out.append(piece);
            first = false;
        };
        A::each(content, [&](typename A::V item) {
            if (out.size() > MAX_EXCERPT * 4 + 8) return;  // already past the cut in any encoding
            if (A::is_object(item)) {
                typename A::V t = A::get(item, "text");
                // "content" is tried only when "text" is falsy.
                if (!A::truthy(t)) t = A::get(item, "content");
                if (nonblank_string<A>(t)) add(strip_view(A::str(t)));
            } else if (A::is_string(item)) {
                if (!is_blank(A::str(item))) add(strip_view(A::str(item)));
            }
        });
        // The cut is in code points, and each code point takes at most four bytes, so once out is
        // past 4 * MAX_EXCERPT + 8 bytes later pieces cannot change the result.
        return cp_prefix(out, MAX_EXCERPT);
    }
    // An object becomes its compact JSON text, then cut.
    if (A::is_object(content)) return cp_prefix(A::compact_ascii(content), MAX_EXCERPT);
    // Numbers, booleans, null and absent values give an empty excerpt.
    return {};
}

template <class A>
std::optional<BlockCall> call_impl(typename A::V block) {
    typename A::V name_v = A::get(block, "name");
    // A block without a nonblank name is not a call.
    if (!nonblank_string<A>(name_v)) return std::nullopt;
    std::string_view raw_name = A::str(name_v);

    BlockCall out;
    typename A::V input = A::get(block, "input");
    if (A::is_object(input)) {
        // Every path key with a nonblank string adds a path, while only the first target key found
        // is kept.
        for (std::string_view key : PATH_ARG_KEYS) {
            typename A::V v = A::get(input, key);
            if (nonblank_string<A>(v)) out.paths.emplace_back(strip_view(A::str(v)));
        }
        for (std::string_view key : TARGET_KEYS) {
            typename A::V v = A::get(input, key);
            if (nonblank_string<A>(v)) {
                out.call.target = collapse_prefix(A::str(v), MAX_TARGET);
                break;
            }
        }
        // Only the first MAX_PAYLOAD code points are kept, and they lie within four bytes each:
        // pieces past that (whole files being written) are not copied.
        constexpr std::size_t PAYLOAD_BYTES = 4 * MAX_PAYLOAD + 4;
        std::string payload;
        bool first = true;
        auto add = [&](std::string_view piece) {
            // Worked case: with payload at PAYLOAD_BYTES - 3 bytes, the separator makes it
            // PAYLOAD_BYTES - 2 and only 2 bytes of the piece are appended. After that every add
            // returns at once.
            if (payload.size() >= PAYLOAD_BYTES) return;
            if (!first) payload += '\n';
            payload.append(piece.substr(0, PAYLOAD_BYTES - std::min(PAYLOAD_BYTES, payload.size())));
            first = false;
        };
        for (std::string_view key : PAYLOAD_KEYS) {
            typename A::V v = A::get(input, key);
            if (nonblank_string<A>(v)) add(A::str(v));
        }
        typename A::V edits = A::get(input, "edits");
        if (A::is_array(edits)) {
            // Each edit adds new_string and then old_string, after the PAYLOAD_KEYS pieces. Empty
            // strings are added too, since only is_string is tested.
            A::each(edits, [&](typename A::V edit) {
                if (!A::is_object(edit)) return;
                typename A::V ns = A::get(edit, "new_string");
                if (A::is_string(ns)) add(A::str(ns));
                typename A::V os = A::get(edit, "old_string");
                if (A::is_string(os)) add(A::str(os));
            });
        }
        out.call.payload = cp_prefix(payload, MAX_PAYLOAD);
        // The name is tested unstripped here. Command paths are appended after the argument paths
        // and are not deduplicated against them.
        if (runs_shell(raw_name)) {
            typename A::V cmd = A::get(input, "command");
            if (A::is_string(cmd)) {
                for (std::string& p : paths_in_text(A::str(cmd))) out.paths.push_back(std::move(p));
            }
        }
    }
    // The stored name is stripped, unlike the one runs_shell saw.
    out.call.name = std::string(strip_view(raw_name));
    // A digest is taken even when input is absent or not an object.
    out.call.args_digest = A::digest(input);
    std::string id = first_set_text<A>(block, "id", "tool_use_id");
    out.call.id = std::move(id);
    return out;
}

template <class A>
std::optional<ToolResult> result_impl(typename A::V block) {
    typename A::V content = A::get(block, "content");
    // "text" is read only when "content" is absent: a null content stays and gives an empty
    // excerpt.
    if (!A::present(content)) content = A::get(block, "text");
    std::string excerpt = excerpt_impl<A>(content);

    std::string name;
    for (std::string_view key : {std::string_view("name"), std::string_view("tool_name"), std::string_view("tool")}) {
        typename A::V v = A::get(block, key);
        if (nonblank_string<A>(v)) {
            name = std::string(strip_view(A::str(v)));
            break;
        }
    }
    std::string status = std::string(strip_view(A::text(A::get(block, "status"))));

    // Failure is decided in order: the two error flags or the block's status, then
    // additionalData.status, then crash text in the excerpt.
    bool failed = A::is_true(A::get(block, "is_error")) || A::is_true(A::get(block, "isError")) ||
                  is_error_status(status);
    if (!failed) {
        typename A::V extra = A::get(block, "additionalData");
        if (A::is_object(extra)) failed = is_error_status(A::text(A::get(extra, "status")));
    }
    if (!failed) failed = is_crash(excerpt);

    // A result with no name, no excerpt and no failure carries nothing and is dropped.
    if (name.empty() && excerpt.empty() && !failed) return std::nullopt;

    ToolResult r;
    std::string id = first_set_text<A>(block, "tool_use_id", "toolUseId");
    r.tool_use_id = std::move(id);
    r.name = std::move(name);
    // An explicit status is kept as written, and only a missing one is filled with "error" or
    // "ok".
    r.status = !status.empty() ? status : (failed ? "error" : "ok");
    r.error = failed;
    r.excerpt = std::move(excerpt);
    return r;
}

}  // namespace

const Regex& crash_regex() {
    // Compiled once on first call, then shared by every caller.
    static const Regex re(CRASH_PATTERN);
    return re;
}

const Regex& path_regex() {
    static const Regex re(PATH_PATTERN);
    return re;
}

bool is_blank(std::string_view text) noexcept { return strip_view(text).empty(); }

std::string_view strip_view(std::string_view text) noexcept { return trim_view(text); }

bool is_error_status(std::string_view status) {
    std::string_view s = strip_view(status);
    // Statuses longer than 16 bytes after trimming are never matched and are never lowered.
    if (s.size() > 16) return false;
    std::string low = lower(s);
    for (std::string_view e : ERROR_STATUSES) {
        if (low == e) return true;
    }
    return false;
}

bool is_crash(std::string_view excerpt) {
    // The four words are ASCII: a cheap byte test first spares the pattern most excerpts.
    if (excerpt.find("Traceback") == std::string_view::npos && excerpt.find("Error") == std::string_view::npos) {
        return false;
    }
    return crash_regex().test(excerpt);
}

bool runs_shell(std::string_view name) {
    // The exact "Bash" is answered without lowering; other spellings are compared in lower case,
    // and only names up to 16 bytes are lowered.
    if (name == "Bash") return true;
    if (name.size() > 16) return false;
    std::string low = lower(name);
    return low == "shell" || low == "run_terminal_cmd" || low == "bash";
}

std::vector<std::string> paths_in_text(std::string_view text) {
    std::vector<std::string> out;
    if (text.find('.') == std::string_view::npos) return out;  // every path has an extension
    std::unordered_set<std::string_view> seen;
    path_regex().for_each(text, [&](const RegexMatch& m) {
        std::string_view p = m.view(text);
        // Matches that begin with "http" are left out as web addresses.
        if (p.substr(0, 4) == "http") return true;
        // seen holds views into text, which stay valid for this call, and the first occurrence of
        // each path keeps its place.
        if (seen.insert(p).second) out.emplace_back(p);
        return true;
    });
    return out;
}

std::vector<std::string> dedupe(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    // seen views the strings of items, so the input must outlive the loop; empty strings are
    // dropped and first occurrences keep their order.
    std::unordered_set<std::string_view> seen;
    out.reserve(items.size());
    for (const std::string& s : items) {
        if (s.empty()) continue;
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

// The Json overloads pass the block's address as the handle, so the block must outlive the call.
std::optional<BlockCall> tool_call_of(const Json& block) { return call_impl<JsonAccess>(&block); }
std::optional<ToolResult> tool_result_of(const Json& block) { return result_impl<JsonAccess>(&block); }
std::string excerpt_of(const Json& content) { return excerpt_impl<JsonAccess>(&content); }

std::optional<BlockCall> tool_call_of(simdjson::dom::element block) {
    return call_impl<SimdAccess>(SimdAccess::root(block));
}
std::optional<ToolResult> tool_result_of(simdjson::dom::element block) {
    return result_impl<SimdAccess>(SimdAccess::root(block));
}
std::string excerpt_of(simdjson::dom::element content) { return excerpt_impl<SimdAccess>(SimdAccess::root(content)); }

}  // namespace quarn
