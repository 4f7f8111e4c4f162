// Fuzz target: install's reading of the hosts' settings files (JsonText), strict and lenient, and
// its edits. Reading refuses with JsonError or keeps the text as it was given; lenient reading
// takes every document strict reading takes, with the same values. An edit changes only the bytes
// of what it sets or appends: setting a new member of an object, or appending to a list, inserts
// one run of bytes (into an empty container it may replace the blanks inside it), the result reads
// again in the same mode with the new value in place and every other value as it was, and
// removing the new member again gives back the file byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "hosts/host_files.hpp"

namespace {

using quarn::Json;
using quarn::JsonText;
using quarn::fuzz::broken;
using Node = JsonText::Node;

constexpr const char* KEY = "quarnFuzzMember";

const Json& new_value() {
    static const Json v = quarn::parse_json(
        R"({"command": "'/opt/quarn dir/bin/quarn' --store '/tmp/s' hook", "timeout": 20, "args": ["mcp"],)"
        R"( "note": "caf\u00e9 \u2713"})");
    return v;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `after` is `before` with one run of bytes inserted, or (when `blanks_may_go`) with a run of
// blanks replaced by one run of bytes.
bool one_splice(const std::string& before, const std::string& after, bool blanks_may_go) {
    std::size_t p = 0;
    while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
    std::size_t s = 0;
    while (s < before.size() - p && s < after.size() - p &&
           before[before.size() - 1 - s] == after[after.size() - 1 - s]) {
        ++s;
    }
    const std::size_t removed = before.size() - p - s;
    if (removed == 0) return true;
    if (!blanks_may_go) return false;
    for (std::size_t i = p; i < p + removed; ++i) {
        if (!blank(before[i])) return false;
    }
    return true;
}

JsonText reread(const std::string& text, bool lenient, const char* property) {
    try {
        return JsonText(text, lenient);
    } catch (const std::exception& e) {
        broken(property, std::string(e.what()) + "\n" + text.substr(0, 2000));
    }
}

// The member of the root by that name, as JsonText finds it (the last of a repeated name).
Node root_member(const JsonText& doc, const std::string& key) { return doc.member(doc.root(), key); }

// Sets a new member in an object: the root (`container` empty) or the root's member of that name.
void check_set(const JsonText& original, bool lenient, const std::string& container) {
    JsonText doc = original;
    const Node target = container.empty() ? doc.root() : root_member(doc, container);
    if (target == JsonText::NONE || doc.kind(target) != JsonText::Kind::Object) return;
    if (doc.member(target, KEY) != JsonText::NONE) return;
    const Json before_value = doc.value(target);
    const bool was_empty = before_value.empty();
    const std::string before = doc.text();

    doc.set(target, KEY, new_value());
    const std::string after = doc.text();
    FUZZ_CHECK(one_splice(before, after, was_empty), "setting a member inserts its bytes and keeps every other byte");

    const JsonText again = reread(after, lenient, "a file with a member set reads again");
    const Node where = container.empty() ? again.root() : root_member(again, container);
    FUZZ_CHECK(where != JsonText::NONE && again.kind(where) == JsonText::Kind::Object,
               "a member set keeps its object where it was");
    const Node added = again.member(where, KEY);
    FUZZ_CHECK(added != JsonText::NONE && again.value(added) == new_value(), "a member set reads back as its value");
    Json rest = again.value(where);
    rest.erase(std::string(KEY));
    FUZZ_CHECK(rest == before_value, "setting a member leaves the object's other members as they were");

    if (!was_empty) {
        doc.remove(container.empty() ? doc.root() : root_member(doc, container), KEY);
        FUZZ_CHECK(doc.text() == before, "removing the member just set gives back the file byte for byte");
    }
}

// Appends an element to the root's member of that name when it is a list.
void check_append(const JsonText& original, bool lenient, const std::string& container) {
    JsonText doc = original;
    const Node target = root_member(doc, container);
    if (target == JsonText::NONE || doc.kind(target) != JsonText::Kind::Array) return;
    Json expected = doc.value(target);
    const bool was_empty = expected.empty();
    const std::string before = doc.text();

    doc.append(target, new_value());
    FUZZ_CHECK(one_splice(before, doc.text(), was_empty),
               "appending to a list inserts its bytes and keeps every other byte");
    const JsonText again = reread(doc.text(), lenient, "a file with an element appended reads again");
    const Node where = root_member(again, container);
    FUZZ_CHECK(where != JsonText::NONE && again.kind(where) == JsonText::Kind::Array,
               "appending keeps the list where it was");
    expected.push_back(new_value());
    FUZZ_CHECK(again.value(where) == expected, "a list appended to reads back as the list and the new element");
}

void check_edits(const JsonText& doc, bool lenient) {
    check_set(doc, lenient, "");
    if (doc.kind(doc.root()) != JsonText::Kind::Object) return;
    // The root's first object and first list, as install edits "mcpServers", "hooks" and their lists.
    const Json root = doc.value(doc.root());
    bool object_done = false, list_done = false;
    for (const auto& [key, value] : root.items()) {
        if (!object_done && value.is_object()) {
            check_set(doc, lenient, key);
            object_done = true;
        }
        if (!list_done && value.is_array()) {
            check_append(doc, lenient, key);
            list_done = true;
        }
        if (object_done && list_done) break;
    }
}

// Walks every node once: kinds, values and texts never fail on a document that was read.
void walk(const JsonText& doc, Node node, int depth) {
    if (depth > 4096) return;
    (void)doc.text_of(node);
    if (doc.kind(node) == JsonText::Kind::Array) {
        for (Node item : doc.items(node)) walk(doc, item, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(quarn::fuzz::as_text(data, size));

    std::optional<JsonText> strict, lenient;
    try {
        strict.emplace(text, false);
    } catch (const quarn::JsonError& e) {
        FUZZ_CHECK(*e.sentence() != '\0', "a settings file that cannot be read is refused with a sentence");
    } catch (const std::exception& e) {
        broken("strict reading throws nothing but JsonError", e.what());
    }
    try {
        lenient.emplace(text, true);
    } catch (const quarn::JsonError& e) {
        FUZZ_CHECK(*e.sentence() != '\0', "a settings file that cannot be read is refused with a sentence");
    } catch (const std::exception& e) {
        broken("lenient reading throws nothing but JsonError", e.what());
    }
    if (strict) {
        FUZZ_CHECK(lenient.has_value(), "lenient reading takes every document strict reading takes");
        FUZZ_CHECK(!strict->has_comments(), "a document read strictly has no comments");
        FUZZ_CHECK(strict->text() == text, "a document read keeps its text");
    }
    if (!lenient) return 0;
    FUZZ_CHECK(lenient->text() == text, "a document read keeps its text");

    try {
        const Json value = lenient->value(lenient->root());
        if (strict) FUZZ_CHECK(strict->value(strict->root()) == value, "both readings give the same values");
        walk(*lenient, lenient->root(), 0);
        check_edits(*lenient, true);
        if (strict) check_edits(*strict, false);
    } catch (const std::exception& e) {
        broken("a document that was read can be walked and edited", e.what());
    }
    return 0;
}
