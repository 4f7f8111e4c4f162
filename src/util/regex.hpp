#pragma once
// Regular expressions over UTF-8 text (PCRE2: look-behind, non-greedy repetition, Unicode classes).
//
// A Regex is compiled once (UTF and Unicode properties always on, JIT when the platform has it)
// and may be used from any number of threads at once: every call takes its own match data.
// Positions are byte offsets into the subject. Subjects holding invalid UTF-8 are searched as
// well; invalid bytes simply never match a character class.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quarn {

// A pattern that does not compile; the sentence names the pattern and the offset.
class RegexError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// One match: the whole span and the span of every capture group (group 0 is the whole match).
struct RegexMatch {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) per group; npos when unset

    std::size_t begin() const { return spans.empty() ? npos : spans[0].first; }
    std::size_t end() const { return spans.empty() ? npos : spans[0].second; }
    std::size_t groups() const { return spans.empty() ? 0 : spans.size() - 1; }
    bool matched(std::size_t group) const { return group < spans.size() && spans[group].first != npos; }
    // Text of a group within the subject that was searched; empty when the group did not take part.
    std::string_view view(std::string_view subject, std::size_t group = 0) const;
    std::string str(std::string_view subject, std::size_t group = 0) const {
        return std::string(view(subject, group));
    }
};

class Regex {
public:
    enum Flags : std::uint32_t {
        NONE = 0,
        IGNORECASE = 1u << 0,  // caseless, Unicode case folding
        DOTALL = 1u << 1,      // "." also matches line breaks
        MULTILINE = 1u << 2,   // "^" and "$" at every line
        VERBOSE = 1u << 3,     // white space and # comments in the pattern are ignored
    };

    // Compiles the pattern. Throws RegexError.
    explicit Regex(std::string_view pattern, std::uint32_t flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }
    std::size_t group_count() const;
    // Number of a named group, or -1.
    int group_number(std::string_view name) const;

    // First match at or after byte offset `start`.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // True when the pattern matches anywhere (no groups gathered).
    bool test(std::string_view subject) const;
    // Match that begins exactly at `start`.
    std::optional<RegexMatch> match(std::string_view subject, std::size_t start = 0) const;
    // Match that spans the whole subject.
    std::optional<RegexMatch> full_match(std::string_view subject) const;
    // Every non-overlapping match, left to right. After an empty match the next one must not be
    // empty at the same position (so the scan always advances).
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Calls `each` for every non-overlapping match (same scan as find_all); stop by returning false.
    void for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& each) const;
    // Replaces every match by what `with` returns for it.
    std::string replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& with) const;
    // Replaces every match by a fixed text (taken literally, no group references).
    std::string replace(std::string_view subject, std::string_view with) const;

    struct Impl;

private:
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
