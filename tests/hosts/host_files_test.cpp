// Settings files changed in place: only the bytes of the member that changes move; new members
// follow the file's own layout; writes go through links and keep modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hosts/host_files.hpp"
#include "hosts/install_support.hpp"
#include "util/error.hpp"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

// One case: the text a document starts as, one edit made through the JsonText calls, and the exact
// text it must become. Comparing whole strings is what shows that every byte outside the edit
// stays where it was.
struct Edit {
    const char* label;
    const char* before;
    std::function<void(JsonText&)> change;
    const char* after;
};

// Each case gets its own JsonText built from `before`. Each case shows a layout rule: an object
// given as "{}" gets its new member on its own line, indented two spaces. A file indented by four
// spaces keeps four at every nesting level. One-line objects and lists stay on one line. Removing
// a member also removes its separating comma.
TEST(JsonText, EditsSpliceOnlyWhatTheyChange) {
    const Edit edits[] = {
        {"a member into an empty file's object", "{}\n",
         [](JsonText& d) { d.set(d.root(), "a", Json(1)); }, "{\n  \"a\": 1\n}\n"},
        {"a member in the file's own indentation", "{\n    \"x\": 1\n}\n",
         [](JsonText& d) { d.set(d.root(), "y", Json{{"k", Json::array({1})}}); },
         "{\n    \"x\": 1,\n    \"y\": {\n        \"k\": [\n            1\n        ]\n    }\n}\n"},
        {"a member on a one-line object, non-ASCII escaped", "{\"a\": 1}",
         [](JsonText& d) { d.set(d.root(), "b", Json("\xc3\xa9")); }, "{\"a\": 1, \"b\": \"\\u00e9\"}"},
        {"a value replaced where it stands", "{\"x\": \"\xc3\xa9\", \"q\": {\"command\": \"old\", \"args\": [\"mcp\"]}}\n",
         [](JsonText& d) { d.set(d.at({"q"}), "command", Json("new")); },
         "{\"x\": \"\xc3\xa9\", \"q\": {\"command\": \"new\", \"args\": [\"mcp\"]}}\n"},
        {"a list keeps its one-line layout", "{\n  \"args\": [\"mcp\"]\n}\n",
         [](JsonText& d) { d.replace(d.at({"args"}), Json::array({"--store", "/s", "mcp"})); },
         "{\n  \"args\": [\"--store\", \"/s\", \"mcp\"]\n}\n"},
        {"an element appended to a list on lines", "[\n  1,\n  2\n]",
         [](JsonText& d) { d.append(d.root(), Json(3)); }, "[\n  1,\n  2,\n  3\n]"},
        {"a middle member removed", "{\n  \"a\": 1,\n  \"q\": 2,\n  \"b\": 3\n}",
         [](JsonText& d) { d.remove(d.root(), "q"); }, "{\n  \"a\": 1,\n  \"b\": 3\n}"},
        {"a last member removed", "{\n  \"a\": 1,\n  \"q\": 2\n}", [](JsonText& d) { d.remove(d.root(), "q"); },
         "{\n  \"a\": 1\n}"},
        {"the only member removed", "{\"s\": {\"q\": 2}, \"t\": 0}",
         [](JsonText& d) { d.remove(d.at({"s"}), "q"); }, "{\"s\": {}, \"t\": 0}"},
        {"numbers and escapes elsewhere stay as written", "{\"n\": 1.50, \"e\": \"\\u00e9\\/\", \"z\": 1E3}",
         [](JsonText& d) { d.set(d.root(), "k", Json(true)); },
         "{\"n\": 1.50, \"e\": \"\\u00e9\\/\", \"z\": 1E3, \"k\": true}"},
    };
    for (const Edit& e : edits) {
        // The label is added to any failure message, so a mismatch names its case and not just a
        // pass of the loop.
        SCOPED_TRACE(e.label);
        JsonText doc(e.before);
        e.change(doc);
        EXPECT_EQ(doc.text(), e.after);
    }
}

// The one-argument constructor is strict and refuses the // comment and the trailing commas.
// Passing true accepts both, and has_comments then reports that a comment was seen.
TEST(JsonText, CommentsOnlyWhenLenient) {
    const std::string text = "{\n  // mine\n  \"servers\": {\"a\": 1,},\n}\n";
    EXPECT_THROW(JsonText{text}, JsonError);
    JsonText lenient(text, true);
    EXPECT_TRUE(lenient.has_comments());
    EXPECT_EQ(lenient.value(lenient.at({"servers"})), (Json{{"a", 1}}));
    // The "//" here is inside a string value, so it does not count as a comment.
    EXPECT_FALSE(JsonText("{\"a\": \"// not a comment\"}", true).has_comments());
    // 1e-400 is below the smallest positive double, so it must read as 0.0 and not be refused.
    const JsonText tiny("{\"n\": 1e-400}");  // smaller than the smallest reads as zero
    EXPECT_EQ(tiny.value(tiny.at({"n"})), Json(0.0));
    // A number past what a double holds is refused (it cannot be read back as a value).
    for (const char* broken : {"", "{", "{\"a\" 1}", "{\"a\": 1} x", "{\"a\": 01}", "[1,]", "{\"a\": \"\x01\"}",
                               "-1e24400", "{\"n\": 1e309}"}) {
        // The cases are: empty text, an unclosed object, a missing colon, text after the value, a
        // leading zero, a trailing comma in a list, a raw control byte in a string, and two
        // numbers beyond double range (1e309 is already above the largest double, about 1.8e308).
        SCOPED_TRACE(broken);
        EXPECT_THROW(JsonText{std::string(broken)}, JsonError);
    }
}

// The target is set to 0600 and reached only through a symlink. Writing to the link with
// FileMode::Shared must change the target's bytes, leave the link a link, and keep 0600.
TEST(HostFiles, WritesGoThroughLinksAndKeepModes) {
    TempDir dir;
    const std::string real = dir / "dotfiles/mcp.json";
    const std::string link = dir / "home/.cursor/mcp.json";
    write_text(real, "{}\n");
    fs::permissions(real, fs::perms(0600));
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(real, link);

    write_whole_file(link, "{\"a\": 1}\n", FileMode::Shared);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "{\"a\": 1}\n");
    EXPECT_EQ(mode_of(real), 0600u);

    const std::string fresh = dir / "home/.copilot/mcp-config.json";
    // A file that does not exist yet takes its mode from the FileMode it is written with: Private
    // gives 0600.
    write_whole_file(fresh, "{}\n", FileMode::Private);
    EXPECT_EQ(mode_of(fresh), 0600u);

    const std::string script = dir / "project/.cursor/quarn-hook.sh";
    write_text(script, "old\n");
    fs::permissions(script, fs::perms(0600));
    // An existing 0600 file written as Executable ends up 0755. So the mode argument wins here,
    // while the linked file above kept its own mode.
    write_whole_file(script, "#!/bin/sh\n", FileMode::Executable);
    EXPECT_EQ(mode_of(script), 0755u);

    // Nothing is left beside the files.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // Any entry under the folder whose name ends in ".tmp" fails the test, and the failure
        // prints its path.
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

}  // namespace
}  // namespace quarn::testing
