#pragma once
// The hosts' own settings files, as installation changes them. Such a file holds the person's
// other servers, hooks, tokens and preferences, formatted their way; installation owns a few
// members in it and nothing else. So a file is kept as its own text: JsonText parses it while
// remembering where every value stands, and each change splices only the bytes of the member it
// sets, adds or removes. Everything else (other members, their order and spacing, escapes,
// non-ASCII text, numbers as they were written) stays byte for byte. New members follow the
// file's own indentation; new text is written with non-ASCII characters as \u escapes.
//
// Writing follows symbolic links to the real file (a settings file linked into a dotfiles
// repository stays a link), gives the new file the old one's mode (a file of mode 0600 holding
// tokens stays 0600), and is whole: written beside the real file and renamed over it.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace quarn {

class JsonText {
public:
    enum class Kind { Object, Array, String, Number, Boolean, Null };
    using Node = std::size_t;
    static constexpr Node NONE = static_cast<Node>(-1);

    // Parses a document. `lenient` also takes comments (// and /* */) and trailing commas, as
    // editors' "JSON with comments" files have them. Throws JsonError with the line and column.
    explicit JsonText(std::string text, bool lenient = false);

    const std::string& text() const { return text_; }
    bool has_comments() const { return comments_; }
    Node root() const { return root_; }
    Kind kind(Node node) const;
    // The member of that name in an object (the last one, as readers take a repeated name), or NONE.
    Node member(Node object, std::string_view key) const;
    // From the root through members of objects; NONE when one is missing or not an object.
    Node at(std::initializer_list<std::string_view> keys) const;
    std::vector<Node> items(Node array) const;
    // The value as a tree.
    Json value(Node node) const;
    // A string as its text; any other value as json_as_text gives it.
    std::string text_of(Node node) const;

    // Changes. Each splices the text and parses it again. The changed container and every node
    // that begins before it in the text keep their ids; the ids of other nodes are void after it.
    // Sets a member: its value is replaced when the object has it, else it is appended.
    void set(Node object, std::string_view key, const Json& value);
    // Removes every member of that name.
    void remove(Node object, std::string_view key);
    // Appends an element to an array.
    void append(Node array, const Json& value);
    // Replaces a value where it stands.
    void replace(Node node, const Json& value);

private:
    struct Entry {
        Kind kind = Kind::Null;
        std::size_t begin = 0, end = 0;  // the value's bytes
        Node parent = NONE;
        std::vector<Node> children;        // members' values or elements, in order
        std::vector<std::string> keys;     // members' names, beside `children`
        std::vector<std::size_t> key_begins;
        std::string str;                   // a string's text
        bool flag = false;                 // a boolean's value
    };
    friend class JsonTextParser;

    void parse();
    void splice(std::size_t begin, std::size_t end, const std::string& with);
    bool multiline(Node node) const;
    std::string line_indent(std::size_t pos) const;
    std::string render(const Json& value, const std::string& base, bool one_line) const;
    void insert_into(Node container, const std::string* key, const Json& value);

    std::string text_;
    bool lenient_ = false;
    bool comments_ = false;
    std::string unit_ = "  ";  // one level of the file's indentation
    std::vector<Entry> nodes_;
    Node root_ = NONE;
};

// "an object", "a list", "a string", "a number", "true or false", "null".
std::string kind_name(JsonText::Kind kind);

// The text of a new settings file: indented by 2, non-ASCII characters as \u escapes, a final
// line feed.
std::string json_file_text(const Json& value);

// How a written file's mode is chosen.
enum class FileMode {
    Shared,      // an existing file keeps its mode; a new one is created as the umask says
    Private,     // an existing file keeps its mode; a new one is 0600 (user-level files)
    Executable,  // always 0755 (scripts a host runs)
};

// The file a path finally names: symbolic links followed (a relative target read against the
// link's folder). The file need not exist. Throws FileError on a chain of more than 40 links.
std::string link_target(const std::string& path);

// Writes the whole text into the file a path names: through links to the real file, beside it
// under a temporary name, the mode set before the rename. Creates missing folders. Throws
// FileError.
void write_whole_file(const std::string& path, std::string_view text, FileMode mode);

}  // namespace quarn
