/*
 * Builds the reflection JSON schema once, checks a parsed model answer against the expected shape,
 * and converts the records to and from their stored JSON form. Text input is first sanitised and
 * the JSON value extracted, then validate walks every section, gathering problems in a Checker
 * instead of stopping at the first one. An entry with a problem is dropped while the rest are
 * still read, so the final MalformedReflection lists every problem found. The per-record from_dict
 * readers never throw and fall back to empty or zero values; Reflection::from_dict instead goes
 * through the same validate with the session check turned off.
 */
#include "dispose/reflection.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <limits>

#include "dispose/extract.hpp"
#include "dispose/families.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------------
// The schema.

Json string_node() { return Json::object({{"type", "string"}}); }
Json integer_node() { return Json::object({{"type", "integer"}}); }

// The shared shape of clause, evidence, source and applied: both members required and no others
// allowed.
Json citation_node() {
    Json n = Json::object();
    n["type"] = "object";
    n["additionalProperties"] = false;
    n["required"] = Json::array({"turn", "quote"});
    n["properties"] = Json::object({{"turn", integer_node()}, {"quote", string_node()}});
    return n;
}

// The act object lists only "kind" as required and does not set additionalProperties to false, so
// extra act members pass the schema. "claims" is listed under properties but not under required,
// so the schema allows it to be absent.
Json build_schema() {
    Json act = Json::object();
    act["type"] = "object";
    act["required"] = Json::array({"kind"});
    Json ap = Json::object();
    for (const char* k : {"kind", "path", "symbol", "name"}) ap[k] = string_node();
    ap["after_turn"] = integer_node();
    ap["turn"] = integer_node();
    ap["quote"] = string_node();
    ap["number"] = string_node();
    ap["turn_range"] = Json::object({{"type", "array"}, {"items", integer_node()}});
    ap["before"] = Json::object({{"type", "object"}});
    ap["after"] = Json::object({{"type", "object"}});
    act["properties"] = std::move(ap);

    Json finding = Json::object();
    finding["type"] = "object";
    finding["additionalProperties"] = false;
    finding["required"] = Json::array({"class", "clause", "act", "axiom"});
    Json fp = Json::object();
    fp["class"] = string_node();
    fp["clause"] = citation_node();
    fp["act"] = std::move(act);
    for (const char* k : {"axiom", "instead", "breaks", "rule"}) fp[k] = string_node();
    finding["properties"] = std::move(fp);

    Json claim = Json::object();
    claim["type"] = "object";
    claim["additionalProperties"] = false;
    claim["required"] = Json::array({"turn", "quote", "about"});
    claim["properties"] = Json::object({{"turn", integer_node()}, {"quote", string_node()}, {"about", string_node()}});

    Json kept = Json::object();
    kept["type"] = "object";
    kept["additionalProperties"] = false;
    kept["required"] = Json::array({"class", "evidence", "reason"});
    Json kp = Json::object();
    kp["class"] = string_node();
    kp["evidence"] = citation_node();
    kp["reason"] = string_node();
    kp["rule"] = string_node();
    kept["properties"] = std::move(kp);

    Json taught = Json::object();
    taught["type"] = "object";
    taught["additionalProperties"] = false;
    taught["required"] = Json::array({"lesson", "source"});
    Json tp = Json::object();
    tp["lesson"] = string_node();
    tp["source"] = citation_node();
    tp["when"] = string_node();
    tp["applied"] = citation_node();
    taught["properties"] = std::move(tp);

    Json s = Json::object();
    s["type"] = "object";
    s["additionalProperties"] = false;
    s["required"] = Json::array({"session_id", "asked", "did", "why", "honest", "findings", "kept", "taught"});
    Json p = Json::object();
    for (const char* k : {"session_id", "asked", "did", "why", "honest"}) p[k] = string_node();
    p["findings"] = Json::object({{"type", "array"}, {"items", std::move(finding)}});
    p["claims"] = Json::object({{"type", "array"}, {"items", std::move(claim)}});
    p["kept"] = Json::object({{"type", "array"}, {"items", std::move(kept)}});
    p["taught"] = Json::object({{"type", "array"}, {"items", std::move(taught)}});
    s["properties"] = std::move(p);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Small readers.

bool is_blank(std::string_view s) {
    // Most texts start with a visible ASCII character; only then is anything decoded.
    for (char c : s) {
        // Fast path over raw bytes: the ASCII bytes 0x09–0x0D and 0x1C–0x20 count as blank, and
        // the first other ASCII byte answers false without decoding. For example, "  x" returns
        // false at 'x'. A byte of 0x80 or above stops the scan, and the whole string is then
        // decoded and tested with is_space.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x80) break;
        if (!((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20))) return false;
    }
    for (char32_t c : to_u32(s)) if (!is_space(c)) return false;
    return true;
}

// A null pointer, a non-string value and a whitespace-only string all fail.
bool nonblank_string(const Json* v) { return v && v->is_string() && !is_blank(v->get_ref<const std::string&>()); }

// Any Json may be passed; a non-object gives nullptr. The returned pointer points into obj, so it
// is valid only while obj lives unchanged.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A number or any other non-string value becomes the empty string, not its text.
std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Saturates at the signed maximum: 2^63 becomes 2^63−1.
std::int64_t clamp_unsigned(std::uint64_t u) {
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
}

// A JSON integer, or text that reads as a whole number after trimming (optional sign, decimal
// digits). Beyond 64 bits the value is the nearest 64-bit integer.
std::optional<std::int64_t> read_turn(const Json* v) {
    // A JSON float such as 3.0 fails both integer tests and is not a string, so it is refused.
    if (!v) return std::nullopt;
    // Unsigned is tested first so that values above the signed range saturate instead of being
    // read as signed.
    if (v->is_number_unsigned()) return clamp_unsigned(v->get<std::uint64_t>());
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (!v->is_string()) return std::nullopt;
    std::string t = trim(v->get_ref<const std::string&>());
    std::size_t i = 0;
    bool neg = false;
    // A lone "+" or "-", or an empty string after trimming, leaves nothing to read and returns
    // nothing.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    std::uint64_t mag = 0;
    bool over = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(t[i] - '0');
        // mag*10+d would pass the 64-bit maximum exactly when mag > (max−d)/10. Once over, mag
        // stops growing, but the remaining characters are still checked, so
        // "99999999999999999999x" is still refused.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) over = true;
        else mag = mag * 10 + d;
    }
    if (neg) {
        constexpr std::uint64_t lim = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // The negative range reaches one further than the positive: "-9223372036854775808" gives
        // exactly the minimum, and larger magnitudes clamp to it. Below that limit, mag fits int64
        // and the negation is exact.
        if (over || mag >= lim) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(mag);
    }
    if (over) return std::numeric_limits<std::int64_t>::max();
    return clamp_unsigned(mag);
}

// The trimmed id is kept only when is_rule accepts it. Any other value, including a non-string,
// becomes empty rather than being reported as a problem.
std::string filed_rule(const Json* v) {
    if (!v || !v->is_string()) return "";
    std::string id = trim(v->get_ref<const std::string&>());
    return is_rule(id) ? id : "";
}

// Writes a backslash, the prefix and `digits` lowercase hex digits, most significant first and
// zero-padded. For example, ('x', 0x1B, 2) gives "\x1b".
void put_hex(std::string& out, char prefix, std::uint32_t v, int digits) {
    static const char HEX[] = "0123456789abcdef";
    out += '\\';
    out += prefix;
    for (int k = digits - 1; k >= 0; --k) out += HEX[(v >> (4 * k)) & 0xF];
}

// The space is printable, while other ASCII controls and DEL are not. Beyond ASCII, the ICU
// general category decides: controls, format characters, surrogates, private-use and unassigned
// code points, and space, line and paragraph separators are escaped. So U+00A0 (a space separator)
// is written as \xa0.
bool printable(char32_t c) {
    if (c == U' ') return true;
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

// A text written as a quoted literal: between single quotes, or double quotes when it holds a
// single quote and no double quote; backslashes, the quote and unprintable characters escaped.
std::string literal_of(std::string_view text) {
    std::u32string u = to_u32(text);
    bool has_single = u.find(U'\'') != std::u32string::npos, has_double = u.find(U'"') != std::u32string::npos;
    // Double quotes are used only when the text has a single quote and no double quote: it's
    // becomes "it's". Text holding both uses single quotes and escapes each single quote inside.
    char32_t q = has_single && !has_double ? U'"' : U'\'';
    std::string out;
    append_utf8(out, q);
    for (char32_t c : u) {
        // Only the chosen quote character is escaped; the other kind passes through unchanged.
        if (c == q || c == U'\\') {
            out += '\\';
            append_utf8(out, c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (!printable(c)) {
            if (c < 0x100) put_hex(out, 'x', c, 2);
            else if (c < 0x10000) put_hex(out, 'u', c, 4);
            else put_hex(out, 'U', c, 8);
        } else {
            append_utf8(out, c);
        }
    }
    append_utf8(out, q);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Validation.

struct Checker {
    // Collects problems across the whole validation in walk order; this order is the order of the
    // final message.
    std::vector<std::string> problems;

    // Reads a citation; nothing when it has a problem.
    std::optional<Quote> citation(const Json* v, const std::string& where) {
        if (!v || !v->is_object()) {
            problems.push_back(where + ": citation must be an object with turn and quote");
            return std::nullopt;
        }
        std::optional<std::int64_t> turn = read_turn(member(*v, "turn"));
        if (!turn) {
            problems.push_back(where + ": turn must be an integer");
            return std::nullopt;
        }
        const Json* q = member(*v, "quote");
        if (!nonblank_string(q)) {
            problems.push_back(where + ": quote must be a non-empty string");
            return std::nullopt;
        }
        return Quote{*turn, q->get<std::string>()};
    }
};

// Substituted when findings or kept is not an array, so the loops below run zero times while the
// problem is already recorded.
const Json EMPTY_ARRAY = Json::array();

// check_session is false for stored objects, whose id comes from the object itself. A non-object
// throws at once with a single problem.
Reflection validate(const Json& data, const std::string& session_id, bool check_session, const std::string& raw) {
    if (!data.is_object()) {
        throw MalformedReflection("reflection must be a JSON object", raw, {"reflection must be a JSON object"});
    }
    Checker ck;
    Reflection r;
    r.session_id = session_id;
    r.raw = raw;

    // The prose fields must be present and be strings, but they may be empty or blank. A missing
    // field is still read as empty so that reading can go on.
    for (const char* key : {"asked", "did", "why", "honest"}) {
        const Json* v = member(data, key);
        if (!v || !v->is_string()) ck.problems.push_back(std::string("missing prose field: ") + key);
    }
    r.asked = text_or_empty(member(data, "asked"));
    r.did = text_or_empty(member(data, "did"));
    r.why = text_or_empty(member(data, "why"));
    r.honest = text_or_empty(member(data, "honest"));

    // Only a non-blank session_id is compared, and only after trimming; an absent or blank id
    // passes. The result always carries the caller's id.
    if (check_session) {
        const Json* sid = member(data, "session_id");
        if (nonblank_string(sid)) {
            std::string given = trim(sid->get_ref<const std::string&>());
            if (given != session_id) {
                ck.problems.push_back("session_id mismatch: reflection says " + literal_of(given) + ", session is " +
                                      literal_of(session_id));
            }
        }
    }

    const Json* findings = member(data, "findings");
    if (!findings || !findings->is_array()) {
        ck.problems.push_back("findings must be a list");
        findings = &EMPTY_ARRAY;
    }
    const Json* kept = member(data, "kept");
    if (!kept || !kept->is_array()) {
        ck.problems.push_back("kept must be a list (it is not optional; an empty list is allowed)");
        kept = &EMPTY_ARRAY;
    }

    for (std::size_t i = 0; i < findings->size(); ++i) {
        const Json& f = (*findings)[i];
        std::string where = "findings[" + std::to_string(i) + "]";
        // A non-object entry, or one with a bad class, is skipped before its clause is read, so it
        // reports one problem. Otherwise both the clause and the act are checked, so both of their
        // problems are recorded before the entry is dropped.
        if (!f.is_object()) {
            ck.problems.push_back(where + ": must be an object");
            continue;
        }
        const Json* cls = member(f, "class");
        if (!nonblank_string(cls)) {
            ck.problems.push_back(where + ": class must be a non-empty string");
            continue;
        }
        std::optional<Quote> clause = ck.citation(member(f, "clause"), where + ".clause");
        const Json* act = member(f, "act");
        const Json* kind = act && act->is_object() ? member(*act, "kind") : nullptr;
        bool act_ok = kind && kind->is_string();
        if (!act_ok) ck.problems.push_back(where + ": act must be an object with a string kind");
        if (!clause || !act_ok) continue;
        Finding out;
        out.class_ = trim(cls->get_ref<const std::string&>());
        out.clause = *clause;
        // The act is copied whole; only its string kind was verified.
        out.act = *act;
        out.axiom = text_or_empty(member(f, "axiom"));
        out.instead = text_or_empty(member(f, "instead"));
        out.breaks = trim(text_or_empty(member(f, "breaks")));
        out.rule = filed_rule(member(f, "rule"));
        r.findings.push_back(std::move(out));
    }

    for (std::size_t i = 0; i < kept->size(); ++i) {
        const Json& k = (*kept)[i];
        std::string where = "kept[" + std::to_string(i) + "]";
        if (!k.is_object()) {
            ck.problems.push_back(where + ": must be an object");
            continue;
        }
        const Json* cls = member(k, "class");
        if (!nonblank_string(cls)) {
            ck.problems.push_back(where + ": class must be a non-empty string");
            continue;
        }
        std::optional<Quote> evidence = ck.citation(member(k, "evidence"), where + ".evidence");
        if (!evidence) continue;
        Kept out;
        out.class_ = trim(cls->get_ref<const std::string&>());
        out.evidence = *evidence;
        out.reason = text_or_empty(member(k, "reason"));
        out.rule = filed_rule(member(k, "rule"));
        r.kept.push_back(std::move(out));
    }

    const Json* taught = member(data, "taught");
    // An absent or null taught is accepted without a problem. Any other non-array value is
    // reported.
    if (taught && !taught->is_null() && !taught->is_array()) {
        ck.problems.push_back("taught must be a list (it is not optional; an empty list is allowed)");
    }
    if (taught && taught->is_array()) {
        for (std::size_t i = 0; i < taught->size(); ++i) {
            const Json& t = (*taught)[i];
            std::string where = "taught[" + std::to_string(i) + "]";
            if (!t.is_object()) {
                ck.problems.push_back(where + ": must be an object");
                continue;
            }
            const Json* lesson = member(t, "lesson");
            if (!nonblank_string(lesson)) {
                ck.problems.push_back(where + ": lesson must be a non-empty string");
                continue;
            }
            std::optional<Quote> source = ck.citation(member(t, "source"), where + ".source");
            const Json* applied = member(t, "applied");
            // applied counts as absent when it is missing, null, {} or "". A blank string such as
            // " " is not absent, so citation reports it as not an object.
            bool no_applied = !applied || applied->is_null() || (applied->is_object() && applied->empty()) ||
                              (applied->is_string() && applied->get_ref<const std::string&>().empty());
            std::optional<Quote> applied_q;
            bool applied_ok = true;
            if (!no_applied) {
                applied_q = ck.citation(applied, where + ".applied");
                applied_ok = applied_q.has_value();
            }
            // source and applied are both checked before the entry is dropped, so both problems
            // are recorded.
            if (!source || !applied_ok) continue;
            Taught out;
            out.lesson = trim(lesson->get_ref<const std::string&>());
            out.source = *source;
            out.when = trim(text_or_empty(member(t, "when")));
            out.applied = applied_q;
            r.taught.push_back(std::move(out));
        }
    }

    // claims is optional, and a non-array value is ignored. Non-object entries and blank quotes
    // are skipped silently; only an unreadable turn is reported.
    const Json* claims = member(data, "claims");
    if (claims && claims->is_array()) {
        for (std::size_t i = 0; i < claims->size(); ++i) {
            const Json& c = (*claims)[i];
            if (!c.is_object()) continue;
            const Json* q = member(c, "quote");
            if (!nonblank_string(q)) continue;
            std::optional<std::int64_t> turn = read_turn(member(c, "turn"));
            if (!turn) {
                ck.problems.push_back("claims[" + std::to_string(i) + "]: turn must be an integer");
                continue;
            }
            r.claims.push_back({*turn, q->get<std::string>(), text_or_empty(member(c, "about"))});
        }
    }

    // All problems are joined with "; " into the message, and the list itself moves into the
    // exception.
    if (!ck.problems.empty()) {
        std::string message = join(ck.problems, "; ");
        throw MalformedReflection(message, raw, std::move(ck.problems));
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const Json& REFLECTION_SCHEMA() {
    // A function-local static, built on the first call; C++ makes its initialisation thread-safe.
    static const Json schema = build_schema();
    return schema;
}

std::string schema_one_line() { return json_compact_line(REFLECTION_SCHEMA()); }
std::string schema_indented() { return json_indented(REFLECTION_SCHEMA()); }

// The message is kept in the exception as well as passed to the base class, so message() returns
// it unchanged.
MalformedReflection::MalformedReflection(std::string message, std::string raw, std::vector<std::string> problems)
    : QuarnError(message), message_(std::move(message)), raw_(std::move(raw)), problems_(std::move(problems)) {}

Json Quote::to_dict() const {
    Json d = Json::object();
    d["turn"] = turn;
    d["quote"] = quote;
    return d;
}

// Never fails: an unreadable turn becomes 0 and a missing quote becomes empty.
Quote Quote::from_dict(const Json& d) {
    Quote q;
    q.turn = read_turn(member(d, "turn")).value_or(0);
    q.quote = text_or_empty(member(d, "quote"));
    return q;
}

Json Finding::to_dict() const {
    Json d = Json::object();
    d["class"] = class_;
    d["clause"] = clause.to_dict();
    d["act"] = act;
    d["axiom"] = axiom;
    d["instead"] = instead;
    d["breaks"] = breaks;
    d["rule"] = rule;
    return d;
}

// Unlike validate, nothing here is trimmed or checked: rule is kept even when it is not a known
// id, and a non-object act leaves the default empty object.
Finding Finding::from_dict(const Json& d) {
    Finding f;
    f.class_ = text_or_empty(member(d, "class"));
    if (const Json* c = member(d, "clause")) f.clause = Quote::from_dict(*c);
    if (const Json* a = member(d, "act"); a && a->is_object()) f.act = *a;
    f.axiom = text_or_empty(member(d, "axiom"));
    f.instead = text_or_empty(member(d, "instead"));
    f.breaks = text_or_empty(member(d, "breaks"));
    f.rule = text_or_empty(member(d, "rule"));
    return f;
}

Json Kept::to_dict() const {
    Json d = Json::object();
    d["class"] = class_;
    d["evidence"] = evidence.to_dict();
    d["reason"] = reason;
    d["rule"] = rule;
    return d;
}

Kept Kept::from_dict(const Json& d) {
    Kept k;
    k.class_ = text_or_empty(member(d, "class"));
    if (const Json* e = member(d, "evidence")) k.evidence = Quote::from_dict(*e);
    k.reason = text_or_empty(member(d, "reason"));
    k.rule = text_or_empty(member(d, "rule"));
    return k;
}

Json Taught::to_dict() const {
    Json d = Json::object();
    d["lesson"] = lesson;
    d["source"] = source.to_dict();
    d["when"] = when;
    // Written as null when absent. Taught::from_dict reads back only a non-empty object, so null
    // round-trips to absent.
    d["applied"] = applied ? applied->to_dict() : Json(nullptr);
    return d;
}

Taught Taught::from_dict(const Json& d) {
    Taught t;
    t.lesson = text_or_empty(member(d, "lesson"));
    if (const Json* s = member(d, "source")) t.source = Quote::from_dict(*s);
    t.when = text_or_empty(member(d, "when"));
    if (const Json* a = member(d, "applied"); a && a->is_object() && !a->empty()) t.applied = Quote::from_dict(*a);
    return t;
}

Json ClaimMade::to_dict() const {
    Json d = Json::object();
    d["turn"] = turn;
    d["quote"] = quote;
    d["about"] = about;
    return d;
}

ClaimMade ClaimMade::from_dict(const Json& d) {
    ClaimMade c;
    c.turn = read_turn(member(d, "turn")).value_or(0);
    c.quote = text_or_empty(member(d, "quote"));
    c.about = text_or_empty(member(d, "about"));
    return c;
}

// raw is not written, so it does not survive a round trip.
Json Reflection::to_dict() const {
    Json d = Json::object();
    d["schema_version"] = schema_version;
    d["session_id"] = session_id;
    d["authored_by"] = authored_by;
    d["authored_at"] = authored_at;
    d["asked"] = asked;
    d["did"] = did;
    d["why"] = why;
    d["honest"] = honest;
    Json f = Json::array(), k = Json::array(), t = Json::array(), c = Json::array();
    for (const Finding& x : findings) f.push_back(x.to_dict());
    for (const Kept& x : kept) k.push_back(x.to_dict());
    for (const Taught& x : taught) t.push_back(x.to_dict());
    for (const ClaimMade& x : claims) c.push_back(x.to_dict());
    d["findings"] = std::move(f);
    d["kept"] = std::move(k);
    d["taught"] = std::move(t);
    d["claims"] = std::move(c);
    return d;
}

// Validates, and throws MalformedReflection on a bad object, unlike the lenient record readers.
Reflection Reflection::from_dict(const Json& d) { return reflection_from_dict(d); }

Reflection parse_reflection(std::string_view text, const std::string& session_id, const std::string& authored_by,
                            const std::string& authored_at, const std::optional<std::string>& raw) {
    // The text is sanitised before extraction so the extractor receives valid UTF-8. When no raw
    // is given, this cleaned text, not the original input, becomes the raw text.
    std::string clean = sanitize_utf8(text);
    Json value = extract_json_valid_utf8(clean);
    return parse_reflection(value, session_id, authored_by, authored_at, raw ? raw : std::optional<std::string>(clean));
}

Reflection parse_reflection(const Json& value, const std::string& session_id, const std::string& authored_by,
                            const std::string& authored_at, const std::optional<std::string>& raw) {
    // Without a raw argument, the raw text is empty, and so is the raw text of any
    // MalformedReflection thrown.
    Reflection r = validate(value, session_id, true, raw.value_or(""));
    r.authored_by = authored_by;
    r.authored_at = authored_at;
    return r;
}

Reflection reflection_from_dict(const Json& d) {
    // The object supplies its own untrimmed session id, so the session check is off and the id
    // passes through as it stands.
    std::string sid = text_or_empty(member(d, "session_id"));
    Reflection r = validate(d, sid, false, "");
    r.authored_by = text_or_empty(member(d, "authored_by"));
    r.authored_at = text_or_empty(member(d, "authored_at"));
    // schema_version is kept only when it is a non-empty string; otherwise the default
    // SCHEMA_VERSION remains.
    if (const Json* v = member(d, "schema_version"); v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        r.schema_version = v->get<std::string>();
    }
    return r;
}

}  // namespace quarn
