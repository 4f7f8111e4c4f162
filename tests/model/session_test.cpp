/*
 * Checks the session model: the version stamps, the tool-call digest, how a Signature picks its
 * primary model and label, and how build_signature fills in missing models. Most tests pin the
 * session document: its exact indented text and round trip through from_dict, which loose input
 * from_dict accepts or refuses, and that the streamed writer and the direct reader agree with the
 * tree forms. The last test writes a document whose first turns reuse an earlier document's bytes,
 * either copied in or left as a hole, and reads those turns back in outline.
 */
#include <gtest/gtest.h>

#include "model/session.hpp"
#include "model/versions.hpp"
#include "util/files.hpp"
#include "util/error.hpp"

using namespace quarn;

namespace {

// Sets only index, role and model; every other field keeps its default.
Turn make_turn(std::int64_t index, const std::string& role, const std::string& model = "") {
    Turn t;
    t.index = index;
    t.role = role;
    t.model = model;
    return t;
}

// The four stamps serialise as one JSON line, with the keys in this fixed order and a trailing
// newline.
TEST(Versions, FourStampsInOrder) {
    EXPECT_EQ(json_line(versions()),
              "{\"engine_version\": \"0.1.0\", \"schema_version\": \"3\", \"predicate_set_version\": \"2\", "
              "\"catalog_schema_version\": \"3\"}\n");
}

TEST(Digest, KeyOrderDoesNotMatterAndValueIsSixteenHexDigits) {
    Json a = Json::parse(R"({"b": [1, {"y": "\u00e9", "x": 2}], "a": "cmd"})");
    Json b = Json::parse(R"({"a": "cmd", "b": [1, {"x": 2, "y": "\u00e9"}]})");
    // Keys are sorted at every depth, including inside arrays, so the two spellings give one
    // digest.
    EXPECT_EQ(ToolCall::digest(a), ToolCall::digest(b));
    EXPECT_EQ(ToolCall::digest(a).size(), 16u);
    // sha256 of '{"a": "cmd", "b": [1, {"x": 2, "y": "\u00e9"}]}' (escaped, sorted).
    EXPECT_EQ(ToolCall::digest(a), "e711fef988000445");
    // An absent value serialises as null.
    EXPECT_EQ(ToolCall::digest(Json()), "74234e98afe7498f");
}

TEST(Signature, PrimaryModelAndLabel) {
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> turns;
        std::string platform;
        std::string primary;
        std::string label;
    };
    // Primary is the model with the most turns; on a tie, as with m-a and m-b at 4 each, the case
    // expects m-b. The label is the platform, a middle dot and the primary, plus a count of the
    // other models (singular for one). An empty platform reads unknown, or unknown platform when
    // no model is recorded.
    const Case cases[] = {
        {{}, "cursor", "", "cursor \u00b7 model not recorded"},
        {{}, "", "", "unknown platform \u00b7 model not recorded"},
        {{{"m-a", 4}, {"m-b", 4}}, "claude_code", "m-b", "claude_code \u00b7 m-b (+1 other model)"},
        {{{"m-a", 5}, {"m-b", 4}, {"m-c", 1}}, "", "m-a", "unknown \u00b7 m-a (+2 other models)"},
        {{{"solo", 3}}, "copilot", "solo", "copilot \u00b7 solo"},
    };
    for (const Case& c : cases) {
        Signature s;
        s.platform = c.platform;
        for (const auto& [m, n] : c.turns) {
            s.models.push_back(m);
            s.model_turns.emplace_back(m, n);
        }
        EXPECT_EQ(s.primary_model(), c.primary);
        EXPECT_EQ(s.label(), c.label);
    }
    // With no turn counts, the primary falls back to the first listed model.
    Signature only_models;
    only_models.models = {"first", "second"};
    EXPECT_EQ(only_models.primary_model(), "first");
}

TEST(Session, BuildSignatureWithFallbackFillsTurns) {
    Session s;
    s.turns = {make_turn(0, "user"), make_turn(1, "assistant"), make_turn(2, "assistant", "own"),
               make_turn(3, "assistant")};
    // Assistant turns without a model take the fallback, while the user turn stays empty and turn
    // 2 keeps its own model. fallback is then counted on two turns and own on one, so fallback is
    // primary.
    s.build_signature("cursor", "agent", "", "fallback");
    EXPECT_EQ(s.turns[1].model, "fallback");
    EXPECT_EQ(s.turns[3].model, "fallback");
    EXPECT_EQ(s.turns[0].model, "");
    EXPECT_EQ(s.signature.models, (std::vector<std::string>{"fallback", "own"}));
    EXPECT_EQ(s.signature.model_turns[0].second, 2);
    EXPECT_EQ(s.signature.label(), "cursor \u00b7 fallback (+1 other model)");

    // With no fallback, an assistant turn with no model adds nothing to the signature.
    Session none;
    none.turns = {make_turn(0, "assistant")};
    none.build_signature("claude_code");
    EXPECT_TRUE(none.signature.models.empty());
    EXPECT_TRUE(none.signature.model_turns.empty());
}

TEST(Session, TurnLookup) {
    Session s;
    // turn() matches the index field, not the position: index 5 sits at position 2, and the absent
    // indexes -1 and 3 give null.
    s.turns = {make_turn(0, "user"), make_turn(1, "assistant"), make_turn(5, "user")};
    EXPECT_EQ(s.turn(-1), nullptr);
    EXPECT_EQ(s.turn(3), nullptr);
    ASSERT_NE(s.turn(5), nullptr);
    EXPECT_EQ(s.turn(5), &s.turns[2]);
    EXPECT_EQ(s.turn(1), &s.turns[1]);
    EXPECT_EQ(s.assistant_turns().size(), 1u);
}

TEST(SessionDocument, ExactFormAndRoundTrip) {
    Session s;
    s.session_id = "abc";
    s.title = "T\u00e9";
    s.host = "claude_code";
    Turn t = make_turn(0, "assistant", "m");
    t.text = "line\n\"q\"";
    ToolCall c;
    c.name = "Bash";
    c.target = "ls";
    t.tools.push_back(c);
    ToolResult r;
    r.name = "Bash";
    r.status = "error";
    r.error = true;
    t.outcomes.push_back(r);
    t.paths = {"a.py"};
    s.turns.push_back(t);
    s.build_signature("claude_code", "cli", "2.0");
    const std::string doc = session_document(s);
    // One space of indent per level, keys in a fixed order, empty fields written out and
    // model_turns as an object of counts; é stays raw UTF-8 while the newline and quotes in the
    // text are escaped.
    EXPECT_EQ(doc,
              "{\n \"session_id\": \"abc\",\n \"title\": \"T\u00e9\",\n \"host\": \"claude_code\",\n"
              " \"source_path\": \"\",\n \"captured_at\": \"\",\n \"workspace\": \"\",\n"
              " \"signature\": {\n  \"platform\": \"claude_code\",\n  \"surface\": \"cli\",\n"
              "  \"host_version\": \"2.0\",\n  \"models\": [\n   \"m\"\n  ],\n  \"model_turns\": {\n   \"m\": 1\n  }\n },\n"
              " \"turns\": [\n  {\n   \"index\": 0,\n   \"role\": \"assistant\",\n   \"text\": \"line\\n\\\"q\\\"\",\n"
              "   \"thinking\": \"\",\n   \"tools\": [\n    {\n     \"name\": \"Bash\",\n     \"target\": \"ls\",\n"
              "     \"args_digest\": \"\",\n     \"id\": \"\",\n     \"payload\": \"\"\n    }\n   ],\n"
              "   \"outcomes\": [\n    {\n     \"tool_use_id\": \"\",\n     \"name\": \"Bash\",\n"
              "     \"status\": \"error\",\n     \"error\": true,\n     \"excerpt\": \"\"\n    }\n   ],\n"
              "   \"paths\": [\n    \"a.py\"\n   ],\n   \"model\": \"m\"\n  }\n ]\n}");
    // Reading the text back and writing it again must give the same bytes.
    Session back = Session::from_dict(parse_json(doc));
    EXPECT_EQ(session_document(back), doc);
}

TEST(SessionDocument, TolerantReading) {
    // A numeric id becomes the string 42 and a null title becomes empty; the string index 3 and
    // the float 4.0 become whole numbers. Unknown keys are ignored and a missing role reads as
    // empty.
    Session s = Session::from_dict(parse_json(
        R"({"session_id": 42, "title": null, "extra": {"x": 1},
            "turns": [{"index": "3", "role": "user", "tools": [{"name": "Read", "unknown": 1}], "paths": ["p"]},
                      {"index": 4.0}]})"));
    EXPECT_EQ(s.session_id, "42");
    EXPECT_EQ(s.title, "");
    EXPECT_TRUE(s.signature.models.empty());
    ASSERT_EQ(s.turns.size(), 2u);
    EXPECT_EQ(s.turns[0].index, 3);
    EXPECT_EQ(s.turns[0].tools[0].name, "Read");
    EXPECT_EQ(s.turns[1].index, 4);
    EXPECT_EQ(s.turns[1].role, "");
}

TEST(SessionDocument, NotASessionDocument) {
    // Refused: no session_id, a turn with no index, a tool with no name, and a top level that is
    // not an object.
    const char* bad[] = {
        R"({"title": "no id"})",
        R"({"session_id": "a", "turns": [{"role": "user"}]})",
        R"({"session_id": "a", "turns": [{"index": 0, "tools": [{"target": "x"}]}]})",
        R"([1, 2])",
    };
    for (const char* b : bad) EXPECT_THROW(Session::from_dict(parse_json(b)), SessionDocumentError) << b;
}

}  // namespace

TEST(SessionDocument, StreamedFormEqualsTheTreeFormAtTheEdges) {
    Session empty;
    empty.session_id = "e";
    // The streamed writer must equal indenting the to_dict tree, starting with a session that has
    // no turns and no signature.
    EXPECT_EQ(session_document(empty), json_indented(empty.to_dict()));

    Session s;
    s.session_id = "x\u2028\"";
    // Escaping and ordering edges: U+2028 and a quote in the id, plus a turn with an empty path, a
    // control byte and no model.
    s.signature.models = {"a", "b"};
    s.signature.model_turns = {{"a", 1}, {"b", 2}, {"a", 3}};  // a name twice: first place, last count
    Turn t = make_turn(4, "user", "");
    t.paths = {"", "\x01"};
    s.turns = {t, make_turn(5, "assistant", "m")};
    EXPECT_EQ(session_document(s), json_indented(s.to_dict()));
}

// Reading a document straight into the model gives what from_dict gives for the parsed tree,
// for the loose values and repeated keys a hand-edited file may hold, and fails the same way.
TEST(SessionDocument, DirectReadingEqualsTheTreeReading) {
    // Each loose document is read both ways: wrong types, repeated keys, mixed arrays, odd error
    // values, turns that is not a list, and indexes that overflow, are negative fractions or are
    // booleans.
    const char* loose[] = {
        R"({"session_id": 42, "title": null, "host": ["a"], "turns": [{"index": "7", "role": "user", "text": 1.5}]})",
        R"({"session_id": "s", "session_id": "t", "turns": [{"index": 1, "index": 2, "paths": ["a", 3, null, {"k": 1}]}]})",
        R"({"session_id": "s", "signature": {"models": ["m", 1], "model_turns": {"m": "3", "n": 2.9}},
            "turns": [{"index": 0, "tools": [{"name": "Bash", "target": {"x": [1, "é"]}}],
                       "outcomes": [5, {"error": 0}, {"error": "yes"}, {"error": []}, {"error": {"a": 1}}, {"error": true}]}]})",
        R"({"session_id": "s", "signature": null, "turns": {"not": "a list"}})",
        R"({"session_id": "s", "turns": [{"index": 18446744073709551615}, {"index": -3.7}, {"index": true}]})",
    };
    for (const char* doc : loose) {
        std::string text = doc;
        // Both sessions are compared by writing them out, which covers every field the document
        // holds.
        EXPECT_EQ(session_document(read_session_document(text, "doc")), session_document(Session::from_dict(parse_json(doc))))
            << doc;
    }
    // For each refused document, the direct reader must throw SessionDocumentError with the very
    // message from_dict gives.
    const char* refused[] = {
        R"([1, 2])",
        R"({"title": "no id"})",
        R"({"session_id": "s", "turns": [3]})",
        R"({"session_id": "s", "turns": [{"role": "user"}]})",
        R"({"session_id": "s", "turns": [{"index": "seven"}]})",
        R"({"session_id": "s", "turns": [{"index": 0, "tools": [{"target": "x"}]}]})",
        R"({"session_id": "s", "turns": [{"tools": [{"target": "x"}]}]})",
    };
    for (const char* doc : refused) {
        std::string expected, got;
        try {
            Session::from_dict(parse_json(doc));
        } catch (const SessionDocumentError& e) {
            expected = e.what();
        }
        std::string text = doc;
        try {
            read_session_document(text, "doc");
        } catch (const SessionDocumentError& e) {
            got = e.what();
        }
        // If from_dict had accepted the document, both strings would be empty and equal, so this
        // check keeps the comparison meaningful.
        EXPECT_FALSE(expected.empty()) << doc;
        EXPECT_EQ(got, expected) << doc;
    }
    // Text cut off mid-document is reported as a JSON error, not a document error.
    std::string broken = "{\"session_id\": ";
    EXPECT_THROW(read_session_document(broken, "doc"), JsonError);
}

namespace {

// Builds n turns indexed from 1, alternating user and assistant. Each assistant turn alternates
// between model-a and model-b and carries thinking, one tool call with its result, and a path.
// Every text holds quotes, é, a newline and a tab, so reused bytes must carry escaped text.
Session session_of_turns(int n) {
    Session s;
    s.session_id = "reuse";
    s.host = "claude_code";
    s.title = "t";
    for (int i = 0; i < n; ++i) {
        Turn t;
        t.index = i + 1;
        t.role = i % 2 == 0 ? "user" : "assistant";
        t.text = "turn " + std::to_string(i) + " \"quoted\" \u00e9\n\ttab";
        if (i % 2 == 1) {
            t.model = i % 4 == 1 ? "model-a" : "model-b";
            t.thinking = "thought " + std::to_string(i);
            ToolCall c;
            c.name = "Bash";
            c.target = "make test";
            c.id = "tool-" + std::to_string(i);
            c.payload = "{\"command\": \"make test\"}";
            t.tools.push_back(c);
            ToolResult r;
            r.tool_use_id = c.id;
            r.name = "Bash";
            r.status = "ok";
            r.excerpt = std::string(300, 'x');
            t.outcomes.push_back(r);
            t.paths.push_back("src/a.cpp");
        }
        s.turns.push_back(t);
    }
    return s;
}

}  // namespace

// A later document of a session takes its first turns as the bytes an earlier one wrote: copied
// in, or left for the writer of the file to put in at the place it is told. Both give the document
// written whole, and the kept turns read back in outline give what they said of themselves.
TEST(SessionDocument, ReusedTurnsCopiedOrLeftInPlaceGiveTheWholeDocument) {
    const Session s = session_of_turns(9);
    const std::string whole = session_document(s);
    for (std::size_t keep : {std::size_t{1}, std::size_t{4}, std::size_t{8}, std::size_t{9}}) {
        std::pair<std::size_t, std::size_t> first{};
        // With empty TurnBytes the writer writes everything and reports in first the offset and
        // length of the first keep turns' bytes.
        ASSERT_EQ(session_document(s, TurnBytes{}, keep, &first), whole);
        ASSERT_GT(first.second, 0u) << keep;
        const TurnBytes reuse{keep, std::string_view(whole).substr(first.first, first.second)};

        std::pair<std::size_t, std::size_t> copied_first{};
        // Given those bytes, the writer copies them in instead of writing those turns, and reports
        // the same range.
        EXPECT_EQ(session_document(s, reuse, keep, &copied_first), whole) << keep;
        EXPECT_EQ(copied_first, first) << keep;

        std::size_t hole = 0;
        std::pair<std::size_t, std::size_t> holed_first{};
        // Given a hole pointer, the writer leaves the kept bytes out and sets hole to the offset
        // where they belong; splicing them in there rebuilds the whole document.
        const std::string around = session_document(s, reuse, keep, &holed_first, &hole);
        ASSERT_NE(hole, std::string::npos) << keep;
        EXPECT_EQ(around.substr(0, hole) + std::string(reuse.bytes) + around.substr(hole), whole) << keep;
        EXPECT_EQ(holed_first, first) << keep;

        std::size_t outlined = 0;
        std::string text = whole;
        // The outlining reader gets READ_SLACK bytes of spare capacity past the text; it may
        // change the buffer while reading and must restore it.
        text.reserve(text.size() + READ_SLACK);
        // Turns in the kept range are read in outline, with index, role, text and model but no
        // thinking, tools, outcomes or paths; later turns are read in full, and outlined counts
        // the outline turns.
        const Session back =
            read_session_document_outlining(text.data(), text.size(), first.first, first.second, "doc", &outlined);
        EXPECT_EQ(text, whole) << "the text is put back as it was";
        EXPECT_EQ(outlined, keep);
        ASSERT_EQ(back.turns.size(), s.turns.size());
        for (std::size_t i = 0; i < s.turns.size(); ++i) {
            const Turn& t = back.turns[i];
            const Turn& want = s.turns[i];
            EXPECT_EQ(t.index, want.index);
            EXPECT_EQ(t.role, want.role);
            EXPECT_EQ(t.text, want.text);
            EXPECT_EQ(t.model, want.model);
            if (i < keep) {
                EXPECT_TRUE(t.thinking.empty() && t.tools.empty() && t.outcomes.empty() && t.paths.empty()) << i;
            } else {
                EXPECT_EQ(t.to_dict(), want.to_dict()) << i;
            }
        }
    }
    // A range that does not hold whole turns is refused.
    std::string text = whole;
    text.reserve(text.size() + READ_SLACK);
    // A range starting at byte 3 does not begin on a turn, and one running past the end of the
    // text does not fit in it.
    EXPECT_THROW(read_session_document_outlining(text.data(), text.size(), 3, 10, "doc"), SessionDocumentError);
    EXPECT_THROW(read_session_document_outlining(text.data(), text.size(), 0, text.size() + 1, "doc"),
                 SessionDocumentError);
    // Whole turns that are not the first ones are refused: the outline stands for the first turns.
    std::pair<std::size_t, std::size_t> one{}, two{};
    session_document(s, TurnBytes{}, 1, &one);
    session_document(s, TurnBytes{}, 2, &two);
    // The next brace after the first turn starts the second turn, so this range holds only the
    // second turn.
    const std::size_t second = whole.find('{', one.first + one.second);
    EXPECT_THROW(read_session_document_outlining(text.data(), text.size(), second,
                                                 two.first + two.second - second, "doc"),
                 SessionDocumentError);
    EXPECT_EQ(text, whole);
    // Turns that do not read as JSON are refused, and the text is still put back.
    std::pair<std::size_t, std::size_t> first{};
    session_document(s, TurnBytes{}, 4, &first);
    std::string bad = whole;
    // Puts a raw control byte inside a role key within the kept range; JSON does not allow one in
    // a string.
    bad[bad.find("\"role\"", first.first) + 3] = '\x01';
    bad.reserve(bad.size() + READ_SLACK);
    const std::string before = bad;
    EXPECT_THROW(read_session_document_outlining(bad.data(), bad.size(), first.first, first.second, "doc"),
                 SessionDocumentError);
    // The buffer must be back as it was even though the reader threw.
    EXPECT_EQ(bad, before);
}
