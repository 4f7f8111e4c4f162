/*
 * Checks the JSON helpers against fixed expected bytes. parse_json turns text into a Json tree,
 * and json_indented, json_line, json_sorted_ascii and write_json turn the tree back into text;
 * these forms differ in indent, key order and whether non-ASCII characters are escaped.
 * format_double and json_quote are checked on their own because every form relies on them for
 * numbers and strings. JsonStreamWriter is driven element by element through the local stream
 * helper and must give the same bytes as write_json for the same tree and options. Bad input must
 * either throw JsonError naming its source or make try_parse_json give a value that tests false.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/json.hpp"

using namespace quarn;

namespace {

// Golden strings are what json.dumps(v, indent=1, ensure_ascii=False), json.dumps(v, ensure_ascii=False)
// and json.dumps(v, indent=1, ensure_ascii=True, sort_keys=True) give for the same value.
const char* kDoc = R"({"b": 1, "a": [1, 2.5, "x\u00e9\ud83d\ude00\u007f\u0001\n\"\\", {}, []], "c": {"z": null, "y": true}})";

// With indent one, each member sits on its own line, indented one space per level, and keys keep
// their input order, so b comes before a. The é and the emoji stay raw UTF-8, as does the 0x7F
// byte. U+0001, newline, quote and backslash are escaped.
TEST(JsonForms, Indented) {
    Json v = parse_json(kDoc);
    EXPECT_EQ(json_indented(v),
              "{\n \"b\": 1,\n \"a\": [\n  1,\n  2.5,\n  \"x\u00e9\U0001F600\x7f\\u0001\\n\\\"\\\\\",\n  {},\n  []\n ],\n"
              " \"c\": {\n  \"z\": null,\n  \"y\": true\n }\n}");
}

// The one-line form separates items with ", " and keys from values with ": ". Unlike the indented
// form, it ends with a newline.
TEST(JsonForms, Line) {
    Json v = parse_json(kDoc);
    EXPECT_EQ(json_line(v),
              "{\"b\": 1, \"a\": [1, 2.5, \"x\u00e9\U0001F600\x7f\\u0001\\n\\\"\\\\\", {}, []], "
              "\"c\": {\"z\": null, \"y\": true}}\n");
}

TEST(JsonForms, SortedAscii) {
    Json v = parse_json(kDoc);
    EXPECT_EQ(json_sorted_ascii(v),
              "{\n \"a\": [\n  1,\n  2.5,\n  \"x\\u00e9\\ud83d\\ude00\\u007f\\u0001\\n\\\"\\\\\",\n  {},\n  []\n ],\n"
              " \"b\": 1,\n \"c\": {\n  \"y\": true,\n  \"z\": null\n }\n}");
}

// Empty containers print as {} and [] with no inner line break, even in the indented form. The
// line form still appends its newline.
TEST(JsonForms, EmptyContainersAtTop) {
    EXPECT_EQ(json_indented(Json::object()), "{}");
    EXPECT_EQ(json_indented(Json::array()), "[]");
    EXPECT_EQ(json_line(Json::object()), "{}\n");
}

TEST(JsonForms, ControlCharactersAndSeparators) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    all += "\u2028";
    EXPECT_EQ(json_quote(all),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\u2028\"");
    EXPECT_EQ(json_quote("\u2028", true), "\"\\u2028\"");
}

// A whole value keeps a trailing .0, so 1e15 gives 1000000000000000.0. Exponent form starts at
// 1e16, and below 1e-4 it applies too, so 0.00001 gives 1e-05. The exponent always has a sign and
// at least two digits.
TEST(JsonForms, DoublesInShortestReprForm) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"}, {0.9876, "0.9876"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e+16"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456789.125, "123456789.125"},
        {-2.5, "-2.5"}, {0.0, "0.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"}, {2.0 / 3.0, "0.6666666666666666"}, {100.0, "100.0"}, {1.25e-7, "1.25e-07"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
}

// Keys stay in input order, with z first. 0.1 reads back as the same double. 12345678901234567890
// is above the signed 64-bit maximum, so it is held as unsigned.
TEST(JsonRead, KeepsOrderAndExactDoubles) {
    Json v = parse_json(R"({"z": 0.1, "a": 12345678901234567890, "m": -3, "d": 1e300})");
    ASSERT_EQ(v.begin().key(), "z");
    EXPECT_EQ(v["z"].get<double>(), 0.1);
    EXPECT_TRUE(v["a"].is_number_unsigned());
    EXPECT_EQ(json_line(v).substr(0, 10), "{\"z\": 0.1,");
}

// A truncated document throws JsonError whose message holds the path given as the second argument.
// try_parse_json reports failure without throwing, both for bytes that are not UTF-8 and for a
// text of 100000 opening brackets.
TEST(JsonRead, InvalidInputNamesTheSource) {
    try {
        parse_json("{\"a\": ", "/tmp/x.json");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("/tmp/x.json is not valid JSON"), std::string::npos);
    }
    EXPECT_FALSE(try_parse_json("\xff\xfe"));
    std::string deep(100000, '[');
    EXPECT_FALSE(try_parse_json(deep));
}

// Reading and then writing the line form returns the input unchanged: 2.0 keeps its .0, 3e-07
// keeps exponent form and é stays raw.
TEST(JsonRead, LoadThenWriteIsByteIdentical) {
    const char* line = "{\"a\": [1, 2.0, 3e-07, \"\u00e9\"], \"b\": {\"c\": false}, \"n\": null}\n";
    EXPECT_EQ(json_line(parse_json(line)), line);
}

}  // namespace

namespace {

// Writes a tree through the stream writer, element by element.
void stream(JsonStreamWriter& w, const Json& v) {
    // Keys are emitted before their values, in tree order. Any kind not tested here, doubles
    // included, falls to the null branch, so the cases below must hold no fractional numbers for
    // the bytes to match.
    if (v.is_object()) {
        w.begin_object();
        for (const auto& [k, e] : v.items()) {
            w.key(k);
            stream(w, e);
        }
        w.end_object();
    } else if (v.is_array()) {
        w.begin_array();
        for (const auto& e : v) stream(w, e);
        w.end_array();
    } else if (v.is_string()) {
        w.value(v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
        w.value(v.get<bool>());
    } else if (v.is_number_integer()) {
        w.value(v.get<std::int64_t>());
    } else {
        w.null();
    }
}

}  // namespace

// Each tree is written with four option pairs: indent 1, indent -1, indent 2 with ASCII escapes,
// and indent 0. Each output is compared with write_json given the same indent and ascii flag and
// false as its third option.
TEST(JsonStreamWriter, SameBytesAsTheTreeWriterInEveryForm) {
    const Json cases[] = {
        parse_json(R"({"b": 1, "a": [1, -7, "x\u00e9\ud83d\ude00\u007f\u0001\n\"\\", {}, []], "c": {"z": null, "y": true}})"),
        Json::object(),
        Json::array(),
        parse_json(R"([[[]], [{}], {"k": [{"k": {"k": []}}]}, false, "", 0])"),
        parse_json(R"({"": "", "\u00e9": "\t\b\f\r"})"),
    };
    for (const Json& v : cases) {
        for (auto [indent, ascii] : {std::pair{1, false}, std::pair{-1, false}, std::pair{2, true}, std::pair{0, false}}) {
            std::string out;
            JsonStreamWriter w(out, indent, ascii);
            stream(w, v);
            EXPECT_EQ(out, write_json(v, {indent, ascii, false})) << v.dump() << " indent " << indent;
        }
    }
}

// Every byte at every place of a text long enough for the wide scan, in both escape modes,
// against the escaping written out byte by byte.
TEST(JsonQuote, EveryByteAtEveryPlaceEscapesAsOneByOne) {
    auto expected = [](std::string_view s, bool ascii) {
        static const char* hex = "0123456789abcdef";
        auto u4 = [&](std::string& out, unsigned v) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
        };
        std::string out = "\"";
        for (std::size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c == '\b') out += "\\b";
            else if (c == '\f') out += "\\f";
            else if (c < 0x20 || (ascii && c == 0x7F)) u4(out, c);
            else if (c >= 0x80 && ascii) {
                // The texts of this test hold only two-byte sequences where they hold any.
                const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
                u4(out, cp);
                i += 2;
                continue;
            } else out += static_cast<char>(c);
            ++i;
        }
        return out + "\"";
    };
    // The base text is 40 bytes long.
    const std::string base = "plain text of forty bytes, more or less!";
    for (bool ascii : {false, true}) {
        // Each ASCII byte from 1 to 0x7F replaces each position in turn, so an escapable byte is
        // checked at the start, in the middle and at the end.
        for (unsigned b = 1; b < 0x80; ++b) {
            for (std::size_t at = 0; at < base.size(); ++at) {
                std::string s = base;
                s[at] = static_cast<char>(b);
                ASSERT_EQ(json_quote(s, ascii), expected(s, ascii)) << "byte " << b << " at " << at;
            }
        }
        // é takes two bytes, so it can start at any offset up to the second-to-last. This puts its
        // lead and continuation bytes at every alignment within the text.
        for (std::size_t at = 0; at + 1 < base.size(); ++at) {
            std::string s = base;
            s.replace(at, 2, "\xC3\xA9");  // é
            ASSERT_EQ(json_quote(s, ascii), expected(s, ascii)) << "é at " << at;
        }
    }
}
