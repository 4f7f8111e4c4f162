#pragma once
// JSON values, reading and the exact written forms of the store.
//
// Json is an order-keeping editable tree. Reading goes through simdjson (fast, exact doubles,
// validates UTF-8) and builds the tree; writing goes through our own writer, which produces
// byte for byte what the store's forms require:
//   indented  - one element per line, one space per nesting level, ": " after keys
//   line      - one line, ", " between elements, ": " after keys, then a line feed
//   sorted    - keys sorted by code point and every non-ASCII character \u-escaped
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace quarn {

using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
    int indent = -1;         // -1: one line with ", " and ": "; n >= 0: n spaces per level
    bool ascii = false;      // escape every character outside ASCII (and DEL) as \uXXXX
    bool sort_keys = false;  // sort object keys by code point
};

// Writes a value in the given form (no trailing line feed).
std::string write_json(const Json& value, const JsonWriteOptions& options = {});
void write_json_to(std::string& out, const Json& value, const JsonWriteOptions& options = {});

// The store's forms.
std::string json_indented(const Json& value);            // indent 1, characters as themselves
std::string json_line(const Json& value);                // one line plus "\n"
std::string json_sorted_ascii(const Json& value);        // indent 1, sorted keys, ASCII escapes
std::string json_ascii_indented(const Json& value);      // indent 1, ASCII escapes, key order kept
std::string json_compact_line(const Json& value);        // one line without the final line feed

// Writes one value piece by piece, without building a tree, in the indented or the line form
// (keys in the order written; sorting is not offered). The output is byte for byte what
// write_json gives for the same value; large documents of a known shape (the session
// document) are written this way.
class JsonStreamWriter {
public:
    JsonStreamWriter(std::string& out, int indent = 1, bool ascii = false);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the object being written.
    void key(std::string_view name);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(std::int64_t number);
    void value(bool flag);
    void null();
    // `count` elements of the array being written, already in this writer's form at this place
    // (as an earlier writing of the same elements here gave them, separators between them included).
    void elements_as_written(std::string_view text, std::size_t count);
    // The same elements, `length` bytes of them, left for the caller to put in at this place when
    // the output is written out: nothing is written here (one such place per writer), written()
    // counts them, and hole() tells where in the output they belong.
    void elements_elsewhere(std::size_t length, std::size_t count);
    std::size_t hole() const { return hole_; }
    // Bytes written so far, those left for the caller included.
    std::size_t written() const { return out_.size() + hole_length_; }

    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

private:
    void before_value();
    void close(char bracket);

    std::string& out_;
    int indent_;
    bool ascii_;
    bool after_key_ = false;
    std::vector<std::size_t> counts_;  // elements written so far at each open level
    std::size_t hole_ = std::string::npos;
    std::size_t hole_length_ = 0;
};

// JSON string literal of a text, with the escapes JSON requires.
std::string json_quote(std::string_view text, bool ascii = false);

// Shortest round-trip form of a double, as the store writes fractional numbers
// (always with a decimal point or an exponent: 1.0, 0.9876, 1e+16, 1e-05).
std::string format_double(double value);

// Parses a JSON text. Throws JsonError with `what` (a file name or a description) in the sentence.
Json parse_json(std::string_view text, std::string_view what = "input");

// Parses, or returns nothing when the text is not valid JSON.
std::optional<Json> try_parse_json(std::string_view text);

// Reads and parses a file. Absent file: nothing. Unreadable or invalid: JsonError naming the file.
std::optional<Json> read_json_file(const std::string& path);

// Appends a member to an object without looking the key up (the caller knows it is new).
// Lookups in the order-keeping object are linear, so large objects are built this way.
void json_append_member(Json& object, std::string key, Json value);

// Text of a scalar the way a tolerant reader takes "any other value as its text":
// strings as they are, numbers and booleans in their JSON form, null as empty text.
std::string json_as_text(const Json& value);

}  // namespace quarn
