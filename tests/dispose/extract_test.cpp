/*
 * Tests extract_json, which pulls one JSON value out of reply text, and the MalformedReflection it
 * throws, with a message and the trimmed raw text, when none is found.
 */
#include "dispose/extract.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dispose/reflection.hpp"
#include "util/json.hpp"

using namespace quarn;

TEST(ExtractJson, FindsTheObject) {
    struct Case {
        const char* text;
        const char* expect;  // one-line JSON, or nullptr when malformed
    };
    // Accepted: Unicode whitespace around the value, fenced blocks with or without tag or newline,
    // and braces inside prose; oversized integers come back as the fixed values shown. Two fenced
    // objects, or no balanced braces, are rejected.
    const Case cases[] = {
        {R"(  {"a": 1}  )", R"({"a": 1})"},
        {"[1, 2]", "[1, 2]"},
        {"\u3000\n{\"a\": \"\u00e9\"}\u00A0\u2029", "{\"a\": \"\u00e9\"}"},
        {"Here it is:\n```json\n{\"a\": {\"b\": 2}}\n```\nThanks.", R"({"a": {"b": 2}})"},
        {"```\n{\"a\": 1}```", R"({"a": 1})"},
        {"````json {\"a\": 1} ```", R"({"a": 1})"},
        {"Sure. {\"a\": [1, 2]} hope that helps", R"({"a": [1, 2]})"},
        // Two fenced objects: the fence match spans both and fails, and so does the brace rule.
        {"```json\n{\"a\": 1}\n```\ntext\n```json\n{\"b\": 2}\n```", nullptr},
        {"no json here", nullptr},
        {"} backwards {", nullptr},
        {"{\"a\": 99999999999999999999}", R"({"a": 18446744073709551615})"},
        {"{\"a\": -99999999999999999999}", R"({"a": -9223372036854775808})"},
    };
    for (const Case& c : cases) {
        if (c.expect) {
            EXPECT_EQ(json_compact_line(extract_json(c.text)), c.expect) << c.text;
        } else {
            try {
                extract_json(c.text);
                ADD_FAILURE() << "accepted: " << c.text;
            } catch (const MalformedReflection& e) {
                EXPECT_EQ(e.message(), "reflection is not a JSON object");
                EXPECT_EQ(e.raw(), c.text);
            }
        }
    }
}

TEST(ExtractJson, EmptyTextAndRawIsTrimmed) {
    try {
        extract_json(" \n\t ");
        FAIL();
    } catch (const MalformedReflection& e) {
        EXPECT_EQ(e.message(), "empty reflection text");
        EXPECT_EQ(std::string(e.sentence()), "empty reflection text");
        EXPECT_EQ(e.raw(), "");
    }
    try {
        extract_json("  nope  ");
        FAIL();
    } catch (const MalformedReflection& e) {
        EXPECT_EQ(e.raw(), "nope");
    }
}

// Deep nesting, alone or inside an object given to parse_reflection, must end in
// MalformedReflection instead of crashing.
TEST(ExtractJson, DeepNestingIsRefusedWithoutCrashing) {
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    EXPECT_THROW(extract_json(deep), MalformedReflection);
    std::string obj = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_THROW(parse_reflection(obj, "s1", "m", "t"), MalformedReflection);
}
