/*
 * Parses JSON text into a flat table of entries that records each value's byte range, parent,
 * children and member names, and edits that text by rewriting only the bytes of one value.
 * JsonTextParser fills the table recursively, and JsonText keeps the text, the table and the
 * indentation unit it detected in the file. set, append, remove and replace each work out a byte
 * range and the text to put there, then call splice, which rewrites the text and parses the whole
 * of it again. write_whole_file resolves symbolic links, chooses a mode, writes the text to a
 * temporary file beside the target, sets that file's mode and renames it over the target.
 */
#include "hosts/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// The root is at depth 0, and value() fails only when the depth is above this number. The limit
// bounds how deep the parser's recursion can go.
constexpr int MAX_DEPTH = 200;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hexadecimal digit, so hex4 can reject it. For example, 'B'
// gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads a document into the entries of a JsonText, in document order (a container before its
// children), so that an entry's id is the number of values that begin before it.
class JsonTextParser {
public:
    // The parser writes into the caller's vector and flag. JsonText::parse passes fresh locals and
    // adopts them only after document() returns, so a parse that throws leaves the previous table
    // in place.
    JsonTextParser(const std::string& text, bool lenient, std::vector<JsonText::Entry>& out, bool& comments)
        : t_(text), lenient_(lenient), out_(out), comments_(comments) {}

    JsonText::Node document() {
        // Reading starts after the mark, but the mark stays in the text, so every stored offset
        // counts its three bytes.
        if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;  // a byte-order mark is kept, not read
        JsonText::Node root = value(JsonText::NONE, 0);
        skip();
        // Anything other than whitespace after the root value fails. In lenient mode, trailing
        // comments are also allowed.
        if (pos_ < t_.size()) fail(pos_, "more text after the end of the document");
        return root;
    }

private:
    // The line number is one plus the count of newlines before `at`. The column is one plus
    // cp_length of the text between the start of that line and `at`. `at` is clamped first because
    // hex4 can report a position past the end.
    [[noreturn]] void fail(std::size_t at, const std::string& what) const {
        if (at > t_.size()) at = t_.size();
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (t_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        const std::size_t column = cp_length(std::string_view(t_).substr(line_start, at - line_start)) + 1;
        throw JsonError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
    }

    // Alternates between whitespace and comments until neither is next. A '/' that is not followed
    // by '/' or '*' is left in place, and the caller rejects it. A line comment stops at its
    // newline, which the next pass consumes as whitespace.
    void skip() {
        for (;;) {
            if (pos_ < t_.size() && is_json_space(t_[pos_])) {
                ++pos_;
                continue;
            }
            if (pos_ + 1 < t_.size() && t_[pos_] == '/' && (t_[pos_ + 1] == '/' || t_[pos_ + 1] == '*')) {
                if (!lenient_) fail(pos_, "a comment, which JSON does not allow");
                comments_ = true;
                if (t_[pos_ + 1] == '/') {
                    const std::size_t nl = t_.find('\n', pos_);
                    pos_ = nl == std::string::npos ? t_.size() : nl;
                } else {
                    const std::size_t close = t_.find("*/", pos_ + 2);
                    if (close == std::string::npos) fail(pos_, "a comment that is never closed");
                    pos_ = close + 2;
                }
                continue;
            }
            return;
        }
    }

    // Returns '\0' past the end. That byte matches none of the characters callers test for, so
    // they fail at the end without a separate bounds check.
    char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }

    void expect(char c, const char* what) {
        skip();
        if (peek() != c) fail(pos_, what);
        ++pos_;
    }

    // Reads four digits at `at` and does not move pos_. For example, "00e9" gives 0*4096 + 0*256 +
    // 14*16 + 9 = 233.
    unsigned hex4(std::size_t at) const {
        if (at + 4 > t_.size()) fail(at, "a \\u escape without four hexadecimal digits");
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hex_value(t_[at + i]);
            if (h < 0) fail(at, "a \\u escape without four hexadecimal digits");
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    // Expects pos_ on the opening quote and leaves it just past the closing quote. Bytes of 0x80
    // and above are copied unchanged, so UTF-8 text passes through as written.
    std::string string_value() {
        const std::size_t start = pos_;
        ++pos_;  // the opening quote
        std::string s;
        for (;;) {
            if (pos_ >= t_.size()) fail(start, "a string that is never closed");
            const unsigned char c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return s;
            }
            if (c < 0x20) fail(pos_, "a control character inside a string");
            if (c != '\\') {
                s += static_cast<char>(c);
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= t_.size()) fail(pos_, "a string that is never closed");
            const char e = t_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    char32_t cp = hex4(pos_);
                    pos_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (t_.compare(pos_, 2, "\\u") == 0) {
                            const unsigned low = hex4(pos_ + 2);
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                                pos_ += 6;
                            } else {
                                cp = 0xFFFD;
                            }
                        } else {
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    append_utf8(s, cp);
                    break;
                }
                default: fail(pos_ - 2, "an unknown escape in a string");
            }
        }
    }

    // Only checks the number's grammar and moves past it. JsonText::value later parses the same
    // bytes. A leading zero ends the integer part, so in "01" the '1' is left for the caller to
    // reject.
    void number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (digit(peek())) {
            while (digit(peek())) ++pos_;
        } else {
            fail(pos_, "a number without digits");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digit(peek())) fail(pos_, "a number without digits after its point");
            while (digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digit(peek())) fail(pos_, "a number without digits in its exponent");
            while (digit(peek())) ++pos_;
        }
        // A number past the largest a double holds is refused, as every JSON reader of the engine
        // refuses it (a smaller one than the smallest reads as zero).
        const std::string digits(t_.substr(start, pos_ - start));
        // strtod returns infinity for an overflowing number such as "1e400", which is refused. An
        // underflowing number such as "1e-400" becomes zero and passes.
        if (std::isinf(std::strtod(digits.c_str(), nullptr))) fail(start, "a number too large to read");
    }

    // Matches the whole word at pos_. Text such as "trueX" passes here and fails at the next check
    // on 'X'.
    void literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (t_.compare(pos_, n, word) != 0) fail(pos_, "an unexpected character");
        pos_ += n;
    }

    // Entries are reached through out_[id] rather than a held reference because the recursive
    // calls append to out_ and may reallocate it.
    JsonText::Node value(JsonText::Node parent, int depth) {
        if (depth > MAX_DEPTH) fail(pos_, "values nested more than 200 deep");
        skip();
        if (pos_ >= t_.size()) fail(pos_, "the text ends where a value should stand");
        // The entry is pushed before its children are read, so ids follow the order in which
        // values begin and a parent's id is always below its children's.
        const JsonText::Node id = out_.size();
        out_.emplace_back();
        out_[id].parent = parent;
        out_[id].begin = pos_;
        const char c = t_[pos_];
        if (c == '{') {
            out_[id].kind = JsonText::Kind::Object;
            ++pos_;
            skip();
            if (peek() == '}') {
                ++pos_;
            } else {
                for (;;) {
                    skip();
                    if (peek() != '"') fail(pos_, "a member name should stand here, in double quotes");
                    // The position of the name's opening quote, which remove and insert_into use
                    // as the start of a member.
                    const std::size_t key_begin = pos_;
                    std::string key = string_value();
                    expect(':', "a colon should follow the member name");
                    const JsonText::Node child = value(id, depth + 1);
                    // The name, its position and its value are pushed together after the value is
                    // parsed, so the three vectors stay index-aligned. A repeated name is stored
                    // again, not merged.
                    out_[id].keys.push_back(std::move(key));
                    out_[id].key_begins.push_back(key_begin);
                    out_[id].children.push_back(child);
                    skip();
                    if (peek() == ',') {
                        ++pos_;
                        skip();
                        // In strict mode a trailing comma goes on to the loop, which then fails
                        // because '}' is not a member name.
                        if (lenient_ && peek() == '}') {
                            ++pos_;
                            break;
                        }
                        continue;
                    }
                    if (peek() == '}') {
                        ++pos_;
                        break;
                    }
                    fail(pos_, "a comma or a closing brace should stand here");
                }
            }
        } else if (c == '[') {
            out_[id].kind = JsonText::Kind::Array;
            ++pos_;
            skip();
            if (peek() == ']') {
                ++pos_;
            } else {
                for (;;) {
                    const JsonText::Node child = value(id, depth + 1);
                    out_[id].children.push_back(child);
                    skip();
                    if (peek() == ',') {
                        ++pos_;
                        skip();
                        // In strict mode value() then meets ']' and fails on an unexpected
                        // character.
                        if (lenient_ && peek() == ']') {
                            ++pos_;
                            break;
                        }
                        continue;
                    }
                    if (peek() == ']') {
                        ++pos_;
                        break;
                    }
                    fail(pos_, "a comma or a closing bracket should stand here");
                }
            }
        } else if (c == '"') {
            out_[id].kind = JsonText::Kind::String;
            std::string s = string_value();
            out_[id].str = std::move(s);
        } else if (c == '-' || digit(c)) {
            out_[id].kind = JsonText::Kind::Number;
            number();
        } else if (c == 't') {
            out_[id].kind = JsonText::Kind::Boolean;
            literal("true");
            out_[id].flag = true;
        } else if (c == 'f') {
            out_[id].kind = JsonText::Kind::Boolean;
            literal("false");
        } else if (c == 'n') {
            out_[id].kind = JsonText::Kind::Null;
            literal("null");
        } else {
            fail(pos_, "an unexpected character");
        }
        // One past the value's last byte, so a value's text is text_[begin, end).
        out_[id].end = pos_;
        return id;
    }

    // A reference to the caller's text, so the parser must not outlive that string.
    const std::string& t_;
    bool lenient_;
    std::vector<JsonText::Entry>& out_;
    bool& comments_;
    std::size_t pos_ = 0;
};

// After parsing, finds the first line that begins with spaces or tabs and has other content after
// them. A tab among those leading bytes sets the unit to a tab; otherwise the unit is the number
// of spaces, up to 8. For example, a first indented line of "    \"a\": 1" gives four spaces. With
// no such line, unit_ keeps its default.
JsonText::JsonText(std::string text, bool lenient) : text_(std::move(text)), lenient_(lenient) {
    parse();
    // One level of indentation, as the file's first indented line has it.
    std::size_t line = 0;
    while (line < text_.size()) {
        std::size_t end = text_.find('\n', line);
        if (end == std::string::npos) end = text_.size();
        std::size_t i = line;
        while (i < end && (text_[i] == ' ' || text_[i] == '\t')) ++i;
        if (i > line && i < end && text_[i] != '\r') {
            if (text_.find('\t', line) < i) {
                unit_ = "\t";
            } else {
                unit_ = std::string(std::min<std::size_t>(i - line, 8), ' ');
            }
            break;
        }
        line = end + 1;
    }
}

// The new table, root and comment flag replace the old ones only after the whole text has parsed.
void JsonText::parse() {
    std::vector<Entry> fresh;
    bool comments = false;
    JsonTextParser parser(text_, lenient_, fresh, comments);
    root_ = parser.document();
    nodes_ = std::move(fresh);
    comments_ = comments;
}

JsonText::Kind JsonText::kind(Node node) const { return nodes_.at(node).kind; }

// Searches from the last name back to the first, so a repeated name yields its last occurrence.
JsonText::Node JsonText::member(Node object, std::string_view key) const {
    if (object == NONE || kind(object) != Kind::Object) return NONE;
    const Entry& o = nodes_[object];
    for (std::size_t i = o.keys.size(); i-- > 0;) {
        if (o.keys[i] == key) return o.children[i];
    }
    return NONE;
}

// An empty list of names returns the root.
JsonText::Node JsonText::at(std::initializer_list<std::string_view> keys) const {
    Node node = root_;
    for (std::string_view key : keys) {
        node = member(node, key);
        if (node == NONE) return NONE;
    }
    return node;
}

std::vector<JsonText::Node> JsonText::items(Node array) const {
    if (array == NONE || kind(array) != Kind::Array) return {};
    return nodes_[array].children;
}

// A number is parsed again from its own bytes in the text rather than from a stored value.
Json JsonText::value(Node node) const {
    const Entry& e = nodes_.at(node);
    switch (e.kind) {
        case Kind::Object: {
            Json out = Json::object();
            for (std::size_t i = 0; i < e.keys.size(); ++i) out[e.keys[i]] = value(e.children[i]);
            return out;
        }
        case Kind::Array: {
            Json out = Json::array();
            for (Node child : e.children) out.push_back(value(child));
            return out;
        }
        case Kind::String: return Json(e.str);
        case Kind::Number: return Json::parse(text_.begin() + static_cast<std::ptrdiff_t>(e.begin),
                                              text_.begin() + static_cast<std::ptrdiff_t>(e.end));
        case Kind::Boolean: return Json(e.flag);
        case Kind::Null: return Json(nullptr);
    }
    return Json(nullptr);
}

// A number keeps its spelling, so "1.50" stays "1.50". An object, array, boolean or null goes
// through json_as_text.
std::string JsonText::text_of(Node node) const {
    const Entry& e = nodes_.at(node);
    if (e.kind == Kind::String) return e.str;
    if (e.kind == Kind::Number) return text_.substr(e.begin, e.end - e.begin);
    return json_as_text(value(node));
}

// True when a newline falls between the value's first byte and its end.
bool JsonText::multiline(Node node) const {
    const Entry& e = nodes_.at(node);
    const std::size_t nl = text_.find('\n', e.begin);
    return nl != std::string::npos && nl < e.end;
}

// Returns the spaces and tabs at the start of the line that holds pos, stopping at pos. The pos ==
// 0 check keeps pos - 1 from wrapping around.
std::string JsonText::line_indent(std::size_t pos) const {
    std::size_t start = pos == 0 ? std::string::npos : text_.rfind('\n', pos - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t i = start;
    while (i < pos && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    return text_.substr(start, i - start);
}

namespace {

// Scalars, empty containers and one-line requests go through write_json. Otherwise each item goes
// on its own line at base plus one unit, with the closing bracket at base. Nested containers are
// always spread out. For example, {"a":[1]} with unit "  " becomes {, then   "a": [, then     1,
// then   ], then }, each on its own line.
void render_to(std::string& out, const Json& v, const std::string& base, const std::string& unit, bool one_line) {
    if (one_line || !(v.is_object() || v.is_array()) || v.empty()) {
        out += write_json(v, {-1, true, false});
        return;
    }
    const bool object = v.is_object();
    const std::string inner = base + unit;
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += '\n';
        out += inner;
        if (object) {
            out += json_quote(it.key(), true);
            out += ": ";
        }
        render_to(out, it.value(), inner, unit, false);
    }
    out += '\n';
    out += base;
    out += object ? '}' : ']';
}

// A comment inside a container makes this false, so insert_into keeps the comment rather than
// overwriting it.
bool only_space(std::string_view s) {
    for (char c : s) {
        if (!is_json_space(c)) return false;
    }
    return true;
}

}  // namespace

std::string JsonText::render(const Json& value, const std::string& base, bool one_line) const {
    std::string out;
    render_to(out, value, base, unit_, one_line);
    return out;
}

// Reparsing replaces nodes_, so any Entry reference taken before this call must not be used after
// it.
void JsonText::splice(std::size_t begin, std::size_t end, const std::string& with) {
    text_.replace(begin, end - begin, with);
    parse();
}

void JsonText::insert_into(Node container, const std::string* key, const Json& value) {
    const Entry& c = nodes_.at(container);
    const std::string name = key ? json_quote(*key, true) + ": " : std::string();
    if (!c.children.empty()) {
        // After the last element, in the container's own layout: one per line when its first
        // element stands on a line of its own, else on the same line.
        const std::size_t first = key ? c.key_begins.front() : nodes_[c.children.front()].begin;
        const std::size_t nl = text_.find('\n', c.begin);
        const bool lines = nl != std::string::npos && nl < first;
        // The new text goes right after the last value. For example, appending 3 to "[1, 2]"
        // inserts ", 3" to give "[1, 2, 3]".
        const std::size_t at = nodes_[c.children.back()].end;
        std::string piece;
        if (lines) {
            const std::string indent = line_indent(first);
            piece = ",\n" + indent + name + render(value, indent, false);
        } else {
            piece = ", " + name + render(value, "", true);
        }
        splice(at, at, piece);
        return;
    }
    // An empty container: spread over lines unless it sits inside a one-line container.
    const bool one_line = c.parent != NONE && !multiline(c.parent);
    const std::size_t inside_begin = c.begin + 1;
    const std::size_t inside_end = c.end - 1;
    // A whitespace-only interior is replaced. Otherwise, for example when a comment is there, the
    // new text goes right after the opening bracket and the rest is kept. For example, setting "a"
    // to 1 in a root "{}" with unit "  " gives {, then   "a": 1, then }, each on its own line.
    const bool blank_inside = only_space(std::string_view(text_).substr(inside_begin, inside_end - inside_begin));
    std::string piece;
    if (one_line) {
        piece = name + render(value, "", true);
    } else {
        const std::string outer = line_indent(c.begin);
        const std::string indent = outer + unit_;
        piece = "\n" + indent + name + render(value, indent, false) + "\n" + outer;
    }
    if (blank_inside) {
        splice(inside_begin, inside_end, piece);
    } else {
        splice(inside_begin, inside_begin, piece);
    }
}

// With repeated names, only the last one's value is replaced.
void JsonText::set(Node object, std::string_view key, const Json& value) {
    if (kind(object) != Kind::Object) throw JsonError("a member can only be set in an object");
    const Node existing = member(object, key);
    if (existing != NONE) {
        replace(existing, value);
        return;
    }
    const std::string name(key);
    insert_into(object, &name, value);
}

void JsonText::append(Node array, const Json& value) {
    if (kind(array) != Kind::Array) throw JsonError("an element can only be appended to a list");
    insert_into(array, nullptr, value);
}

// Removes one matching member per pass and reparses each time. That is why `o` is looked up again
// on every pass. The object's id stays valid because the object begins before the removed bytes.
void JsonText::remove(Node object, std::string_view key) {
    if (kind(object) != Kind::Object) return;
    for (;;) {
        const Entry& o = nodes_[object];
        std::size_t i = o.keys.size();
        while (i-- > 0) {
            if (o.keys[i] == key) break;
        }
        // When no name matches, `i` wraps around below zero, which ends the loop.
        if (i >= o.keys.size()) return;
        const std::size_t n = o.keys.size();
        // Removing the only member empties the whole interior, so whitespace and comments inside
        // go too and "{}" remains. Removing "a" from {"a": 1, "b": 2} cuts from the quote of "a"
        // to the quote of "b", giving {"b": 2}.
        if (n == 1) {
            splice(o.begin + 1, o.end - 1, "");
        } else if (i + 1 < n) {
            // The member, its comma and the space up to the next name, which takes its place.
            splice(o.key_begins[i], o.key_begins[i + 1], "");
        } else {
            // The last member with the comma after the one before it.
            const std::size_t from = nodes_[o.children[i - 1]].end;
            // Removing "b" from {"a": 1, "b": 2} cuts from the end of 1 to the end of 2, giving
            // {"a": 1}.
            const std::size_t to = nodes_[o.children[i]].end;
            splice(from, to, "");
        }
    }
}

// A non-empty container keeps its own layout. A scalar or an empty container follows its parent's
// layout, and a root value is spread over lines. Either way, nested lines are indented from the
// line where the value begins.
void JsonText::replace(Node node, const Json& value) {
    const Entry& e = nodes_.at(node);
    bool one_line = false;
    if ((e.kind == Kind::Object || e.kind == Kind::Array) && !e.children.empty()) {
        one_line = !multiline(node);  // a container keeps its own layout
    } else {
        one_line = e.parent != NONE && !multiline(e.parent);
    }
    const std::string piece = render(value, line_indent(e.begin), one_line);
    splice(e.begin, e.end, piece);
}

std::string kind_name(JsonText::Kind kind) {
    switch (kind) {
        case JsonText::Kind::Object: return "an object";
        case JsonText::Kind::Array: return "a list";
        case JsonText::Kind::String: return "a string";
        case JsonText::Kind::Number: return "a number";
        case JsonText::Kind::Boolean: return "true or false";
        case JsonText::Kind::Null: return "null";
    }
    return "a value";
}

// Always uses two spaces of indentation, since there is no file to take a unit from.
std::string json_file_text(const Json& value) {
    std::string out;
    render_to(out, value, "", "  ", false);
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string link_target(const std::string& path) {
    namespace fs = std::filesystem;
    // Runs at most 41 times. Returns as soon as the path cannot be lstat'ed (for example, it does
    // not exist yet), is not a link, or has a target that cannot be read. A relative target is
    // joined to the link's folder without being normalised, so a/s.json pointing to ../d/s.json
    // gives a/../d/s.json.
    fs::path p(path);
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
        std::error_code ec;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return p.string();
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    throw FileError("could not write " + path + ": it is a chain of more than 40 symbolic links.");
}

void write_whole_file(const std::string& path, std::string_view text, FileMode mode) {
    namespace fs = std::filesystem;
    const fs::path target(link_target(path));
    fs::path dir = target.parent_path();
    // A bare name such as "s.json" has no parent part, so the current folder is used.
    if (dir.empty()) dir = ".";
    make_dirs(dir.string());

    struct stat st {};
    const bool existed = ::stat(target.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) throw FileError("could not write " + path + ": it is a folder.");
    bool set_mode = true;
    mode_t wanted = 0644;
    switch (mode) {
        case FileMode::Executable: wanted = 0755; break;
        // Keeps every permission bit of the existing file, including the set-id and sticky bits.
        case FileMode::Private: wanted = existed ? (st.st_mode & 07777) : 0600; break;
        case FileMode::Shared:
            if (existed) {
                wanted = st.st_mode & 07777;
            } else {
                set_mode = false;  // created as the umask says
            }
            break;
    }

    std::string tmp;
    // The file is created as 0600 when fchmod will set its final mode, and as 0666 when the umask
    // alone is to decide.
    const int fd = open_temporary_beside(target.string(), set_mode ? 0600 : 0666, tmp);
    // The errno message is taken before unlink and close, which may change errno. The temporary
    // file is removed and the error is returned for the caller to throw.
    auto failed = [&](const char* what) {
        const std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        return FileError(std::string("could not ") + what + " " + path + ": " + reason + ".");
    };
    const char* p = text.data();
    std::size_t left = text.size();
    // Loops because write may write only part of the buffer, and retries when a signal interrupts
    // the call.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileError e = failed("write");
            ::close(fd);
            throw e;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The mode is the file's before it takes the name: a host never finds it half-permitted.
    if (set_mode && ::fchmod(fd, wanted) != 0) {
        FileError e = failed("set the mode of");
        ::close(fd);
        throw e;
    }
    // close can report a failed earlier write, so its failure is reported as a write failure.
    if (::close(fd) != 0) throw failed("write");
    // The temporary file sits in the same folder as the target, so rename replaces the target in
    // one step.
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw failed("replace");
}

}  // namespace quarn
