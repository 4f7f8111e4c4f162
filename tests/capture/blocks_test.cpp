// The shared content-block readers: tool calls, tool results, excerpts and paths in free text.
#include <gtest/gtest.h>

#include "capture/blocks.hpp"
#include "capture/blocks_simd.hpp"

using namespace quarn;

namespace {

// Parses with the tree reader so each case can be written as JSON text; the two helpers below feed
// the same text to the simdjson overloads instead.
Json parse(const std::string& text) { return parse_json(text); }

// The simdjson overloads must agree with the Json ones on every block.
std::optional<BlockCall> call_simd(const std::string& text) {
    // A fresh parser per call; padded_string copies the text with the trailing padding simdjson
    // needs, and the parsed element borrows from the parser, so both stay local until tool_call_of
    // has returned.
    simdjson::dom::parser p;
    simdjson::padded_string s(text);
    return tool_call_of(p.parse(s).value());
}
std::optional<ToolResult> result_simd(const std::string& text) {
    // Same setup as call_simd, but for the result reader.
    simdjson::dom::parser p;
    simdjson::padded_string s(text);
    return tool_result_of(p.parse(s).value());
}

// ASSERT_EQ returns from the helper when only one side has a value, so neither optional is
// dereferenced empty; to_dict then compares every field at once.
void expect_same(const std::optional<ToolResult>& a, const std::optional<ToolResult>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
        EXPECT_EQ(a->to_dict(), b->to_dict());
    }
}

}  // namespace

// One block checks trimming of name and file_path, the payload built from the top-level strings
// and the edits list, and that the bare 7 in edits adds nothing.
TEST(ToolCallOf, ReadsNameTargetPayloadPathsAndId) {
    const std::string block = R"({"type":"tool_use","id":"toolu_1","name":"  Edit ","input":{
        "file_path":" /w/src/a.py ","old_string":"x = 1","new_string":"x = 2",
        "edits":[{"new_string":"","old_string":"b"},{"old_string":"c"},7]}})";
    auto c = tool_call_of(parse(block));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->call.name, "Edit");
    EXPECT_EQ(c->call.target, "/w/src/a.py");
    // Payload keys in their fixed order, then each edit's new_string and old_string (empty kept).
    EXPECT_EQ(c->call.payload, "x = 2\nx = 1\n\nb\nc");
    EXPECT_EQ(c->call.id, "toolu_1");
    EXPECT_EQ(c->paths, std::vector<std::string>{"/w/src/a.py"});
    // The digest is taken over the raw input object, untrimmed, exactly as it appears in the
    // block.
    EXPECT_EQ(c->call.args_digest, ToolCall::digest(parse(block)["input"]));
    auto s = call_simd(block);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->call.to_dict(), c->call.to_dict());
    EXPECT_EQ(s->paths, c->paths);
}

// Both command and pattern are present; the "echo a b z" prefix shows that command was chosen,
// that the run of spaces and the newline-plus-tab each collapse to one space, and the 400 z's push
// the target past MAX_TARGET so it is cut.
TEST(ToolCallOf, TargetIsCollapsedAndCut) {
    std::string cmd = "echo   a\n\tb " + std::string(400, 'z');
    Json block = {{"name", "Bash"}, {"input", {{"command", cmd}, {"pattern", "p"}}}};
    auto c = tool_call_of(block);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->call.target.substr(0, 10), "echo a b z");
    EXPECT_EQ(c->call.target.size(), MAX_TARGET);
}

// Shell names match without regard to case, but BashOutput shows the match is on the whole name,
// not a prefix; http_client.go has no slash, so only one path is found.
TEST(ToolCallOf, ShellCommandsContributePaths) {
    struct Case {
        const char* name;
        bool shell;
    } cases[] = {{"Bash", true}, {"bash", true}, {"Shell", true}, {"run_terminal_cmd", true},
                 {"RUN_TERMINAL_CMD", true}, {"Read", false}, {"BashOutput", false}};
    for (const Case& k : cases) {
        Json block = {{"name", k.name}, {"input", {{"command", "cat src/app/main.ts && curl http_client.go"}}}};
        auto c = tool_call_of(block);
        ASSERT_TRUE(c) << k.name;
        std::vector<std::string> want;
        if (k.shell) want = {"src/app/main.ts"};
        EXPECT_EQ(c->paths, want) << k.name;
    }
}

// A name that is missing, blank, a number or null yields no call at all, on both readers.
TEST(ToolCallOf, NoCallWithoutNameAndNothingFromNonObjectInput) {
    for (const char* block : {R"({"input":{}})", R"({"name":"  "})", R"({"name":5})", R"({"name":null})"}) {
        EXPECT_FALSE(tool_call_of(parse(block))) << block;
        EXPECT_FALSE(call_simd(block)) << block;
    }
    // A string input gives no target, payload or paths, and the numeric tool_use_id 7 is carried
    // as the text "7".
    auto c = tool_call_of(parse(R"({"name":"Read","input":"src/a.py","tool_use_id":7})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->call.target, "");
    EXPECT_EQ(c->call.payload, "");
    EXPECT_TRUE(c->paths.empty());
    EXPECT_EQ(c->call.id, "7");
    // Absent input is digested as null.
    EXPECT_EQ(tool_call_of(parse(R"({"name":"X"})"))->call.args_digest, ToolCall::digest(Json(nullptr)));
}

// The content is 50 characters over the limit, and exactly MAX_PAYLOAD survive.
TEST(ToolCallOf, PayloadIsCutAtTheLimit) {
    Json block = {{"name", "Write"}, {"input", {{"content", std::string(MAX_PAYLOAD + 50, 'x')}}}};
    EXPECT_EQ(tool_call_of(block)->call.payload.size(), MAX_PAYLOAD);
}

// A bare string is kept verbatim, spaces included; list parts are stripped, blank and non-string
// parts dropped, an empty text falls back to content, and the rest are joined by newlines; an
// object is dumped with ", " and ": " separators and non-ASCII escaped; null, numbers and booleans
// give nothing.
TEST(ExcerptOf, EachShapeOfContent) {
    struct Case {
        const char* content;
        std::string want;
    } cases[] = {
        {R"("  kept as it is  ")", "  kept as it is  "},
        {R"([{"type":"text","text":" one "},"  two ",{"text":"","content":"three"},{"text":"  "},5,null])",
         "one\ntwo\nthree"},
        {R"({"b":"é","a":[1,2.5]})", R"({"b": "\u00e9", "a": [1, 2.5]})"},
        {"null", ""},
        {"42", ""},
        {"true", ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(excerpt_of(parse(k.content)), k.want) << k.content;
        // The expected b-before-a order means both readers keep object keys in document order.
        simdjson::dom::parser p;
        simdjson::padded_string s{std::string(k.content)};
        EXPECT_EQ(excerpt_of(p.parse(s).value()), k.want) << k.content;
    }
}

// Each é is two bytes, so cutting at MAX_EXCERPT characters leaves 2 * MAX_EXCERPT bytes; 2100 of
// them exceed the limit.
TEST(ExcerptOf, CutsInCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 2100; ++i) text += "é";
    std::string got = excerpt_of(Json(text));
    EXPECT_EQ(got.size(), 2 * MAX_EXCERPT);
    // The first part alone fills the limit, so the joining newline and "tail" are cut away,
    // leaving the same size.
    Json list = Json::array({Json{{"text", text}}, "tail"});
    EXPECT_EQ(excerpt_of(list).size(), 2 * MAX_EXCERPT);
}

// Only a boolean true in is_error or isError counts; a status is trimmed and reported, Cancelled
// counting as a failure and done not; a nested FAILED status reports "error"; text signals need
// their exact case and whole-word edges, as the lower-case traceback and MySyntaxErrors show.
TEST(ToolResultOf, FailureSignals) {
    struct Case {
        const char* block;
        bool error;
        const char* status;
    } cases[] = {
        {R"({"tool_use_id":"a","content":"ok text"})", false, "ok"},
        {R"({"tool_use_id":"a","content":"x","is_error":true})", true, "error"},
        {R"({"tool_use_id":"a","content":"x","isError":true})", true, "error"},
        {R"({"tool_use_id":"a","content":"x","is_error":"yes"})", false, "ok"},
        {R"({"tool_use_id":"a","content":"x","status":" Cancelled "})", true, "Cancelled"},
        {R"({"tool_use_id":"a","content":"x","status":"done"})", false, "done"},
        {R"({"tool_use_id":"a","content":"x","additionalData":{"status":" FAILED"}})", true, "error"},
        {R"({"tool_use_id":"a","content":"Traceback (most recent call last):"})", true, "error"},
        {R"({"tool_use_id":"a","content":"E: ModuleNotFoundError: no x"})", true, "error"},
        {R"({"tool_use_id":"a","content":"a traceback in lower case"})", false, "ok"},
        {R"({"tool_use_id":"a","content":"MySyntaxErrors are words too"})", false, "ok"},
    };
    for (const Case& k : cases) {
        auto r = tool_result_of(parse(k.block));
        ASSERT_TRUE(r) << k.block;
        EXPECT_EQ(r->error, k.error) << k.block;
        EXPECT_EQ(r->status, k.status) << k.block;
        expect_same(r, result_simd(k.block));
    }
}

// Each field falls back in turn: toolUseId for the id, text when content is absent, and tool when
// tool_name is blank.
TEST(ToolResultOf, NameIdAndContentFallbacks) {
    auto r = tool_result_of(parse(R"({"toolUseId":"b","text":"from text","tool_name":" ","tool":" grep "})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tool_use_id, "b");
    EXPECT_EQ(r->name, "grep");
    EXPECT_EQ(r->excerpt, "from text");
    // A present content key wins even when null: then there is no excerpt.
    auto n = tool_result_of(parse(R"({"tool_use_id":"c","content":null,"text":"ignored","name":"X"})"));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->excerpt, "");
    // Nothing to say: no name, no excerpt, no failure.
    // A blank string is still an excerpt of itself; an empty list is none.
    EXPECT_EQ(tool_result_of(parse(R"({"tool_use_id":"d","content":"   "})"))->excerpt, "   ");
    // No name, no excerpt and no failure means no result at all, on both readers.
    EXPECT_FALSE(tool_result_of(parse(R"({"tool_use_id":"d","content":[]})")));
    EXPECT_FALSE(result_simd(R"({"tool_use_id":"d","content":[]})"));
}

// A match needs a slash and a known extension, must not touch a URL scheme, a following word
// character or a slash, and repeats are kept once in first-seen order.
TEST(PathsInText, FindsPathsAsDefined) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"edit src/app/main.ts then ./run.sh and ~/notes/todo.md", {"src/app/main.ts", "./run.sh", "~/notes/todo.md"}},
        {"read README.md, then README.md again", {"README.md"}},
        {"http_client.go and http://x/a.js", {}},
        // Inside a URL the pattern may start after a dot: only the "http" start is dropped.
        {"see https://example.com/a/b.js", {"com/a/b.js"}},
        {"/abs/dir/file.tar.gz is fine", {"/abs/dir/file.tar.gz"}},
        {"bare notes.docx is no known extension", {}},
        {"a/b.c_d is cut by a word character", {}},
        {"x/y.py/ followed by slash", {}},
        {"ünï/cödé.txt names with letters", {"ünï/cödé.txt"}},
        {"version 1.2.3 and e.g. words", {}},
        {"", {}},
    };
    for (const Case& k : cases) EXPECT_EQ(paths_in_text(k.text), k.want) << k.text;
}

// Order of first appearance is kept; empty strings never survive.
TEST(Dedupe, DropsEmptiesAndRepeats) {
    EXPECT_EQ(dedupe({"a", "", "b", "a", "c", "b", ""}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(dedupe({}).empty());
}

// The set is Unicode white space, not only ASCII: the ideographic and no-break spaces and the line
// separator are stripped.
TEST(StripView, UsesTheWhiteSpaceSet) {
    EXPECT_EQ(strip_view("\u3000\u00a0 text\t\u2028"), "text");
    EXPECT_EQ(strip_view("\xC3"), "\xC3");  // a broken byte is not white space
    EXPECT_TRUE(is_blank(" \n\u200a"));
    EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not white space
}
