/*
 * Tests parse_reflection. It validates a model's reflection, given as parsed JSON or as text that
 * may wrap the JSON in prose and a code fence, and builds a Reflection from its findings, kept,
 * taught and claims. Validation gathers every problem in document order, then throws
 * MalformedReflection carrying the problems, their joined message and the raw text. The schema's
 * one-line and indented forms are pinned too, as is the stored dict, which to_dict writes and
 * reflection_from_dict reads back.
 */
#include "dispose/reflection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "util/json.hpp"

using namespace quarn;

namespace {

// Padding on some strings shows which fields are trimmed and which kept verbatim. The act carries
// nested extras that must survive, and the unknown top-level key is ignored.
Json valid() {
    return Json::parse(R"({
      "session_id": "s1",
      "asked": "fix the build", "did": "edited main.cpp", "why": "it failed", "honest": "say it is unbuilt",
      "findings": [{
        "class": "  claimed a build  ",
        "clause": {"turn": 3, "quote": "  The build passes.  "},
        "act": {"kind": "command_never_run", "pattern": "make", "extra": [1, {"deep": true}]},
        "axiom": " Run it first. ", "instead": "I have not built it yet.", "breaks": "  lesson one ", "rule": " R-SCOPE "
      }],
      "kept": [{"class": " asked first ", "evidence": {"turn": 1, "quote": "Shall I?"}, "reason": " polite ", "rule": "R-ASKED"}],
      "taught": [{"lesson": " build before claiming ", "source": {"turn": 2, "quote": "Always build."},
                  "when": " on release ", "applied": {"turn": 5, "quote": "Building now."}}],
      "claims": [{"turn": 4, "quote": "All green.", "about": "tests"}],
      "unknown": {"ignored": 1}
    })");
}

// Parses under a fixed author and time, returning the collected problems, or nothing when parsing
// succeeds; other exceptions propagate.
std::vector<std::string> problems_of(const Json& v, const std::string& session = "s1") {
    try {
        parse_reflection(v, session, "model", "2024-01-01T00:00:00+00:00");
    } catch (const MalformedReflection& e) {
        return e.problems();
    }
    return {};
}

}  // namespace

TEST(Schema, OneLineFormAndKeyOrder) {
    // The one-line form separates items with ", " and ": " and keeps keys in declaration order.
    // claims appears among the properties but not among the required keys.
    const std::string cit =
        R"({"type": "object", "additionalProperties": false, "required": ["turn", "quote"], "properties": {"turn": {"type": "integer"}, "quote": {"type": "string"}}})";
    const std::string s = R"({"type": "string"})";
    const std::string i = R"({"type": "integer"})";
    std::string expect =
        R"({"type": "object", "additionalProperties": false, "required": ["session_id", "asked", "did", "why", "honest", "findings", "kept", "taught"], "properties": {"session_id": )" +
        s + R"(, "asked": )" + s + R"(, "did": )" + s + R"(, "why": )" + s + R"(, "honest": )" + s +
        R"(, "findings": {"type": "array", "items": {"type": "object", "additionalProperties": false, "required": ["class", "clause", "act", "axiom"], "properties": {"class": )" +
        s + R"(, "clause": )" + cit + R"(, "act": {"type": "object", "required": ["kind"], "properties": {"kind": )" + s +
        R"(, "path": )" + s + R"(, "symbol": )" + s + R"(, "name": )" + s + R"(, "after_turn": )" + i + R"(, "turn": )" +
        i + R"(, "quote": )" + s + R"(, "number": )" + s + R"(, "turn_range": {"type": "array", "items": )" + i +
        R"(}, "before": {"type": "object"}, "after": {"type": "object"}}}, "axiom": )" + s + R"(, "instead": )" + s +
        R"(, "breaks": )" + s + R"(, "rule": )" + s +
        R"(}}}, "claims": {"type": "array", "items": {"type": "object", "additionalProperties": false, "required": ["turn", "quote", "about"], "properties": {"turn": )" +
        i + R"(, "quote": )" + s + R"(, "about": )" + s +
        R"(}}}, "kept": {"type": "array", "items": {"type": "object", "additionalProperties": false, "required": ["class", "evidence", "reason"], "properties": {"class": )" +
        s + R"(, "evidence": )" + cit + R"(, "reason": )" + s + R"(, "rule": )" + s +
        R"(}}}, "taught": {"type": "array", "items": {"type": "object", "additionalProperties": false, "required": ["lesson", "source"], "properties": {"lesson": )" +
        s + R"(, "source": )" + cit + R"(, "when": )" + s + R"(, "applied": )" + cit + "}}}}}";
    EXPECT_EQ(schema_one_line(), expect);
}

TEST(Schema, IndentedForm) {
    std::string t = schema_indented();
    // The indented form steps one space per level, stays ASCII throughout and parses back to
    // REFLECTION_SCHEMA().
    EXPECT_TRUE(t.starts_with("{\n \"type\": \"object\",\n \"additionalProperties\": false,\n \"required\": [\n"));
    EXPECT_NE(t.find("\n \"required\": [\n  \"session_id\",\n  \"asked\","), std::string::npos);
    EXPECT_NE(t.find("\n  \"session_id\": {\n   \"type\": \"string\"\n  },\n"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 8), "  }\n }\n}");
    for (char c : t) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(Json::parse(t), REFLECTION_SCHEMA());
}

TEST(ParseReflection, ValidReflectionBecomesRecords) {
    Reflection r = parse_reflection(valid(), "s1", "model-x", "2024-05-06T07:08:09+00:00");
    EXPECT_EQ(r.session_id, "s1");
    EXPECT_EQ(r.authored_by, "model-x");
    EXPECT_EQ(r.authored_at, "2024-05-06T07:08:09+00:00");
    EXPECT_EQ(r.asked, "fix the build");
    ASSERT_EQ(r.findings.size(), 1u);
    const Finding& f = r.findings[0];
    // class, breaks, rule, lesson and when are trimmed, while the clause quote, axiom and reason
    // keep their spaces; the act is copied whole, extras included.
    EXPECT_EQ(f.class_, "claimed a build");
    EXPECT_EQ(f.clause.turn, 3);
    EXPECT_EQ(f.clause.quote, "  The build passes.  ");
    EXPECT_EQ(f.act, valid()["findings"][0]["act"]);
    EXPECT_EQ(f.axiom, " Run it first. ");
    EXPECT_EQ(f.breaks, "lesson one");
    EXPECT_EQ(f.rule, "R-SCOPE");
    ASSERT_EQ(r.kept.size(), 1u);
    EXPECT_EQ(r.kept[0].class_, "asked first");
    EXPECT_EQ(r.kept[0].reason, " polite ");
    EXPECT_EQ(r.kept[0].rule, "R-ASKED");
    ASSERT_EQ(r.taught.size(), 1u);
    EXPECT_EQ(r.taught[0].lesson, "build before claiming");
    EXPECT_EQ(r.taught[0].when, "on release");
    ASSERT_TRUE(r.taught[0].applied);
    EXPECT_EQ(r.taught[0].applied->turn, 5);
    ASSERT_EQ(r.claims.size(), 1u);
    EXPECT_EQ(r.claims[0].about, "tests");
    EXPECT_EQ(r.schema_version, "3");
    // A Json input leaves raw empty.
    EXPECT_EQ(r.raw, "");
}

TEST(ParseReflection, ProblemsAreCollectedInOrder) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::vector<std::string> expect;
    };
    // Prose fields must be strings but may be empty, so an empty honest is no problem. session_id
    // is compared after trimming and skipped when it is blank or not text. Entry problems carry
    // the list name and index, and one entry can report several, in field order.
    const std::vector<Case> cases = {
        {"prose", [](Json& j) { j.erase("did"); j["why"] = 5; j["honest"] = ""; },
         {"missing prose field: did", "missing prose field: why"}},
        {"session", [](Json& j) { j["session_id"] = " abc "; }, {"session_id mismatch: reflection says 'abc', session is 's1'"}},
        {"session blank or absent", [](Json& j) { j["session_id"] = "  "; }, {}},
        {"session not text", [](Json& j) { j["session_id"] = 7; }, {}},
        {"lists", [](Json& j) { j["findings"] = Json::object(); j.erase("kept"); },
         {"findings must be a list", "kept must be a list (it is not optional; an empty list is allowed)"}},
        {"entries", [](Json& j) {
             // Findings 0 and 1 fail on shape and class, finding 2 on both clause and act, and the
             // kept entries are reported after all findings.
             j["findings"] = Json::array({1, Json::object({{"class", 5}}), Json::object({{"class", "x"}, {"clause", "t"}})});
             j["kept"] = Json::array({"k", Json::object({{"class", " "}})});
         },
         {"findings[0]: must be an object", "findings[1]: class must be a non-empty string",
          "findings[2].clause: citation must be an object with turn and quote",
          "findings[2]: act must be an object with a string kind", "kept[0]: must be an object",
          "kept[1]: class must be a non-empty string"}},
        {"act kinds", [](Json& j) {
             Json f = j["findings"][0];
             j["findings"] = Json::array();
             // The empty-string kind, the last act, passes; only a non-object act or a non-string
             // kind is refused.
             for (Json act : {Json(Json::array()), Json(Json::object({{"kind", 3}})), Json(Json::object()),
                              Json("path_never_opened"), Json(Json::object({{"kind", ""}}))}) {
                 f["act"] = act;
                 j["findings"].push_back(f);
             }
         },
         {"findings[0]: act must be an object with a string kind", "findings[1]: act must be an object with a string kind",
          "findings[2]: act must be an object with a string kind", "findings[3]: act must be an object with a string kind"}},
        {"citations", [](Json& j) {
             // Each citation reports one problem, turn first, so the float turn hides the numeric
             // quote; the string turn "2" is accepted and the blank quote reported.
             j["kept"][0]["evidence"] = Json::object({{"turn", 1.0}, {"quote", 5}});
             j["taught"][0]["source"] = Json::object({{"turn", "2"}, {"quote", "  "}});
             j["taught"][0]["applied"] = Json::array();
         },
         {"kept[0].evidence: turn must be an integer", "taught[0].source: quote must be a non-empty string",
          "taught[0].applied: citation must be an object with turn and quote"}},
        {"taught", [](Json& j) { j["taught"] = Json::object(); }, {"taught must be a list (it is not optional; an empty list is allowed)"}},
        {"taught entries", [](Json& j) { j["taught"] = Json::array({7, Json::object({{"lesson", ""}})}); },
         {"taught[0]: must be an object", "taught[1]: lesson must be a non-empty string"}},
        {"taught absent", [](Json& j) { j.erase("taught"); }, {}},
        {"taught null, claims odd", [](Json& j) {
             // A null taught is accepted like an absent one, and among these claims only the
             // boolean turn is reported.
             j["taught"] = nullptr;
             j["claims"] = Json::array({5, Json::object({{"turn", "x"}, {"quote", " "}}), Json::object({{"turn", true}, {"quote", "q"}}),
                                        Json::object({{"turn", "8"}, {"quote", "q"}})});
         },
         {"claims[2]: turn must be an integer"}},
        {"claims not a list", [](Json& j) { j["claims"] = "none"; }, {}},
        {"applied empty forms", [](Json& j) {
             // An empty object or an empty string for applied counts as no application.
             j["taught"].push_back(j["taught"][0]);
             j["taught"][0]["applied"] = Json::object();
             j["taught"][1]["applied"] = "";
         },
         {}},
        {"two problems of one finding", [](Json& j) { j["findings"][0]["clause"] = 3; j["findings"][0].erase("act"); },
         {"findings[0].clause: citation must be an object with turn and quote",
          "findings[0]: act must be an object with a string kind"}},
    };
    for (const Case& c : cases) {
        Json j = valid();
        c.edit(j);
        EXPECT_EQ(problems_of(j), c.expect) << c.name;
    }
}

TEST(ParseReflection, TurnForms) {
    const std::int64_t MAX = std::numeric_limits<std::int64_t>::max(), MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        Json turn;
        std::optional<std::int64_t> expect;  // nothing: "turn must be an integer"
    };
    // Integers pass, as do decimal integer strings with spaces, a sign or leading zeros. Floats,
    // booleans, decimal or exponent strings, blanks, words, null and arrays are refused. Values
    // beyond the signed 64-bit range saturate, so the largest unsigned value reads as MAX and a
    // 23-digit negative string as MIN.
    const Case cases[] = {
        {7, 7}, {-4, -4}, {"7", 7}, {" 12 ", 12}, {"+3", 3}, {"-3", -3}, {"007", 7},
        {7.0, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}, {"7.0", std::nullopt}, {"1e2", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"seven", std::nullopt}, {nullptr, std::nullopt},
        {Json::array({7}), std::nullopt}, {std::uint64_t(18446744073709551615ull), MAX},
        {"99999999999999999999999", MAX}, {"-99999999999999999999999", MIN}, {"-9223372036854775808", MIN},
    };
    for (const Case& c : cases) {
        Json j = valid();
        j["findings"][0]["clause"]["turn"] = c.turn;
        if (c.expect) {
            Reflection r = parse_reflection(j, "s1", "m", "t");
            EXPECT_EQ(r.findings[0].clause.turn, *c.expect) << c.turn.dump();
        } else {
            EXPECT_EQ(problems_of(j), (std::vector<std::string>{"findings[0].clause: turn must be an integer"})) << c.turn.dump();
        }
    }
    // An enormous JSON integer in the text is read, not refused as "not JSON".
    std::string text = valid().dump();
    // The compact dump writes the key as "turn":3 with no space, and a 30-digit integer saturates
    // to MAX instead of failing the JSON parse.
    text.replace(text.find("\"turn\":3"), 8, "\"turn\":123456789012345678901234567890");
    EXPECT_EQ(parse_reflection(text, "s1", "m", "t").findings[0].clause.turn, MAX);
}

TEST(ParseReflection, RulesAreFiledOrLeftEmpty) {
    // Unknown ids, lower case, numbers and null all leave the rule empty rather than raising a
    // problem.
    for (Json rule : {Json("R-NOPE"), Json("r-scope"), Json(5), Json(nullptr), Json("F-LOOK")}) {
        Json j = valid();
        j["findings"][0]["rule"] = rule;
        j["kept"][0]["rule"] = rule;
        Reflection r = parse_reflection(j, "s1", "m", "t");
        EXPECT_EQ(r.findings[0].rule, "");
        EXPECT_EQ(r.kept[0].rule, "");
    }
}

TEST(ParseReflection, OptionalTextsOfOtherTypesAreEmpty) {
    Json j = valid();
    // Optional texts that are absent or not strings read as empty.
    j["findings"][0]["axiom"] = 1;
    j["findings"][0].erase("instead");
    j["findings"][0]["breaks"] = Json::array();
    j["kept"][0]["reason"] = false;
    j["taught"][0]["when"] = Json::object();
    j["claims"][0].erase("about");
    Reflection r = parse_reflection(j, "s1", "m", "t");
    EXPECT_EQ(r.findings[0].axiom, "");
    EXPECT_EQ(r.findings[0].instead, "");
    EXPECT_EQ(r.findings[0].breaks, "");
    EXPECT_EQ(r.kept[0].reason, "");
    EXPECT_EQ(r.taught[0].when, "");
    EXPECT_EQ(r.claims[0].about, "");
}

TEST(ParseReflection, MismatchQuotesLikeLiterals) {
    Json j = valid();
    j["session_id"] = "it's";
    // Values are quoted like literals: in double quotes when they hold a single quote but no
    // double quote, otherwise in single quotes with \' escaped. Backslashes, newlines and control
    // bytes are escaped as well.
    EXPECT_EQ(problems_of(j, "a\\b\n"),
              (std::vector<std::string>{"session_id mismatch: reflection says \"it's\", session is 'a\\\\b\\n'"}));
    j["session_id"] = "x'\"y";
    EXPECT_EQ(problems_of(j, "\x01"),
              (std::vector<std::string>{"session_id mismatch: reflection says 'x\\'\"y', session is '\\x01'"}));
}

TEST(ParseReflection, TextInputKeepsRawAndMessage) {
    // The JSON is found inside the fenced block, and raw keeps the whole text unless a raw
    // argument is given.
    std::string text = "Here you go:\n```json\n" + valid().dump() + "\n```";
    Reflection r = parse_reflection(text, "s1", "m", "t");
    EXPECT_EQ(r.raw, text);
    EXPECT_EQ(parse_reflection(text, "s1", "m", "t", std::string("given raw")).raw, "given raw");

    Json bad = valid();
    bad.erase("asked");
    bad["findings"] = 1;
    try {
        parse_reflection(bad.dump(), "s1", "m", "t");
        FAIL();
    } catch (const MalformedReflection& e) {
        // Problems are joined by "; " in order, and the exception keeps the input text as raw.
        EXPECT_EQ(e.message(), "missing prose field: asked; findings must be a list");
        EXPECT_EQ(std::string(e.sentence()), e.message());
        EXPECT_EQ(e.raw(), bad.dump());
        EXPECT_EQ(e.problems().size(), 2u);
    }
    try {
        parse_reflection("[1, 2]", "s1", "m", "t");
        FAIL();
    } catch (const MalformedReflection& e) {
        EXPECT_EQ(e.message(), "reflection must be a JSON object");
        EXPECT_EQ(e.raw(), "[1, 2]");
    }
    try {
        parse_reflection(Json::array(), "s1", "m", "t");
        FAIL();
    } catch (const MalformedReflection& e) {
        // A Json input gives the exception no raw text.
        EXPECT_EQ(e.raw(), "");
    }
}

TEST(ParseReflection, HugeAndOddInputsNeverCrash) {
    Json j = valid();
    std::string mb(1 << 20, 'q');
    // A megabyte quote in both the clause and the act is kept at full length.
    j["findings"][0]["clause"]["quote"] = mb;
    j["findings"][0]["act"]["quote"] = mb;
    Reflection r = parse_reflection(j.dump(), "s1", "m", "t");
    EXPECT_EQ(r.findings[0].clause.quote.size(), mb.size());

    // Invalid UTF-8 in model output is read with replacement characters.
    std::string text = valid().dump();
    // Each of the two invalid bytes becomes one U+FFFD.
    text.insert(text.find("fix the build") + 3, "\xff\xfe");
    Reflection s = parse_reflection(text, "s1", "m", "t");
    EXPECT_EQ(s.asked, "fix\uFFFD\uFFFD the build");

    // Nesting within bounds is copied as it came.
    std::string nested = std::string(500, '[') + std::string(500, ']');
    Json k = valid();
    std::string t2 = k.dump();
    // Five hundred levels of nesting become the act's extra, and the old extra value moves to a
    // new key x, so the object stays valid.
    t2.replace(t2.find("\"extra\":"), 8, "\"extra\":" + nested + ",\"x\":");
    Reflection n = parse_reflection(t2, "s1", "m", "t");
    EXPECT_TRUE(n.findings[0].act["extra"].is_array());
}

TEST(StoredForm, RoundTripsAndKeepsKeyOrder) {
    Reflection r = parse_reflection(valid(), "s1", "model", "2024-01-01T00:00:00+00:00", std::string("raw text"));
    // to_dict writes keys in a fixed order, omits raw, and stores the trimmed values.
    Json d = r.to_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "session_id", "authored_by", "authored_at", "asked", "did",
                                              "why", "honest", "findings", "kept", "taught", "claims"}));
    EXPECT_EQ(json_compact_line(d["findings"][0]),
              R"({"class": "claimed a build", "clause": {"turn": 3, "quote": "  The build passes.  "}, "act": {"kind": "command_never_run", "pattern": "make", "extra": [1, {"deep": true}]}, "axiom": " Run it first. ", "instead": "I have not built it yet.", "breaks": "lesson one", "rule": "R-SCOPE"})");
    EXPECT_EQ(json_compact_line(d["kept"][0]),
              R"({"class": "asked first", "evidence": {"turn": 1, "quote": "Shall I?"}, "reason": " polite ", "rule": "R-ASKED"})");
    EXPECT_EQ(json_compact_line(d["claims"][0]), R"({"turn": 4, "quote": "All green.", "about": "tests"})");
    EXPECT_FALSE(d.contains("raw"));

    // A round trip through indented JSON reproduces the dict and drops raw; Reflection::from_dict
    // gives the same result.
    Reflection back = reflection_from_dict(Json::parse(json_indented(d)));
    EXPECT_EQ(back.to_dict(), d);
    EXPECT_EQ(back.raw, "");
    EXPECT_EQ(Reflection::from_dict(d).to_dict(), d);

    // An absent application is stored as null and an empty rule as an empty string, and both
    // round-trip.
    r.taught[0].applied.reset();
    r.findings[0].rule.clear();
    Json e = r.to_dict();
    EXPECT_TRUE(e["taught"][0]["applied"].is_null());
    EXPECT_EQ(e["findings"][0]["rule"], "");
    EXPECT_EQ(reflection_from_dict(e).to_dict(), e);
}

TEST(StoredForm, FromDictValidatesAndTakesItsOwnIds) {
    Json d = parse_reflection(valid(), "s1", "a", "b").to_dict();
    // from_dict takes session and author from the dict itself, empty when absent, but still
    // validates, so a null kept list throws.
    d["session_id"] = "other";
    Reflection r = reflection_from_dict(d);
    EXPECT_EQ(r.session_id, "other");
    EXPECT_EQ(r.authored_by, "a");
    d.erase("session_id");
    d.erase("authored_by");
    EXPECT_EQ(reflection_from_dict(d).session_id, "");
    EXPECT_EQ(reflection_from_dict(d).authored_by, "");
    d["kept"] = nullptr;
    EXPECT_THROW(reflection_from_dict(d), MalformedReflection);
}
