/*
 * Wraps PCRE2 behind Regex. The constructor compiles the pattern with UTF, Unicode properties and
 * invalid-UTF matching on, tries JIT, and stores the capture count in Impl. Every search entry
 * point goes through run(), which borrows this thread's match data sized for the groups, retries
 * without JIT when the JIT stack runs out, and copies the offsets into a RegexMatch. for_each
 * drives the left-to-right scan that find_all and both replace forms build on. During matching the
 * compiled code is only read, and all mutable match state lives in thread-local storage.
 */
#include "util/regex.hpp"

// Must be defined before pcre2.h so that its generic names map to the 8-bit functions used for
// UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quarn {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    // Number of capture groups, not counting group 0, so run() needs captures + 1 offset pairs.
    std::uint32_t captures = 0;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

// Match data, match context and JIT stack belong to the calling thread, so one compiled pattern
// serves every thread at once.
struct ThreadMatchState {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    ThreadMatchState() {
        context = pcre2_match_context_create(nullptr);
        // The stack starts at 32 KiB and may grow to 8 MiB. If either allocation fails, no stack
        // is assigned and PCRE2 falls back to its default JIT stack.
        jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (context && jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadMatchState() {
        if (data) pcre2_match_data_free(data);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        if (context) pcre2_match_context_free(context);
    }
    // Keeps the thread's match data until a pattern needs more pairs than it holds, and makes at
    // least 16 pairs. Example: a 20-group pattern needs 21, so the 16-pair block is freed and a
    // 21-pair one is made; a later 3-group pattern reuses it. Returns null when creation fails,
    // and the next call tries again.
    pcre2_match_data* data_for(std::uint32_t need) {
        if (!data || pairs < need) {
            if (data) pcre2_match_data_free(data);
            pairs = need < 16 ? 16 : need;
            data = pcre2_match_data_create(pairs, nullptr);
        }
        return data;
    }
};

ThreadMatchState& thread_state() {
    // One instance per thread, built on first use in that thread and freed when the thread ends.
    thread_local ThreadMatchState state;
    return state;
}

// Turns a PCRE2 error code into its message. A negative result (an unknown code or a buffer too
// small) falls back to the bare number.
std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// One pcre2_match call; fills `out` on success. Errors other than "no match" (match limits,
// for instance) count as no match: a pattern that cannot decide never claims a match.
bool run(const Regex::Impl& impl, std::string_view subject, std::size_t start, std::uint32_t options,
         RegexMatch* out) {
    // A start equal to the size is allowed, so an empty match at the very end can still be found.
    if (start > subject.size()) return false;
    ThreadMatchState& st = thread_state();
    pcre2_match_data* md = st.data_for(impl.captures + 1);
    if (!md) return false;
    int rc = pcre2_match(impl.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                         md, st.context);
    // When the JIT stack is too small for this subject, the match is retried with the interpreter,
    // which does not use that stack.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(impl.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options | PCRE2_NO_JIT, md, st.context);
    }
    if (rc < 0) return false;
    if (out) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        std::uint32_t n = impl.captures + 1;
        // Every group starts as (npos, npos), so groups that took no part keep that value.
        out->spans.assign(n, {RegexMatch::npos, RegexMatch::npos});
        // rc is one more than the highest group that was set. Example: (a)|(b) against "a" gives
        // rc 2, so group 2 stays npos. rc 0 means the ovector was too small; data_for's sizing
        // prevents this, and in that case all n pairs are read.
        std::uint32_t set = rc == 0 ? n : static_cast<std::uint32_t>(rc);
        for (std::uint32_t g = 0; g < n && g < set; ++g) {
            // PCRE2 marks a group that was skipped inside the range with PCRE2_UNSET.
            if (ov[2 * g] == PCRE2_UNSET) continue;
            out->spans[g] = {ov[2 * g], ov[2 * g + 1]};
        }
    }
    return true;
}

}  // namespace

std::string_view RegexMatch::view(std::string_view subject, std::size_t group) const {
    if (!matched(group)) return {};
    auto [b, e] = spans[group];
    // Rejects spans that do not fit the given subject, such as a match applied to a different
    // string.
    if (b > subject.size() || e > subject.size() || e < b) return {};
    return subject.substr(b, e - b);
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
    // MATCH_INVALID_UTF lets subjects with broken UTF-8 be searched instead of rejected with an
    // error.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                                nullptr);
    if (!impl_->code) {
        throw RegexError("the pattern \"" + std::string(pattern) + "\" does not compile at offset " +
                         std::to_string(offset) + ": " + error_text(err) + ".");
    }
    // JIT is an optimisation only: where it is unavailable the interpreter serves.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    // Read once here; group_count() and the sizing in run() rely on it.
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

// Defined here, where Impl is complete, so that unique_ptr<Impl> can be destroyed and moved.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const { return impl_->captures; }

int Regex::group_number(std::string_view name) const {
    // Copied so that the name is NUL-terminated for PCRE2. An unknown name gives -1.
    std::string n(name);
    int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    RegexMatch m;
    if (!run(*impl_, subject, start, 0, &m)) return std::nullopt;
    return m;
}

// Passes no RegexMatch, so no spans are copied.
bool Regex::test(std::string_view subject) const { return run(*impl_, subject, 0, 0, nullptr); }

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start) const {
    RegexMatch m;
    // ANCHORED pins the match to start but leaves its end free.
    if (!run(*impl_, subject, start, PCRE2_ANCHORED, &m)) return std::nullopt;
    return m;
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
    RegexMatch m;
    // Both anchors together require the match to cover every byte from 0 to the end.
    if (!run(*impl_, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, &m)) return std::nullopt;
    return m;
}

void Regex::for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& each) const {
    std::size_t pos = 0;
    std::uint32_t options = 0;
    RegexMatch m;
    // The <= lets an empty match at the end of the subject be reported.
    while (pos <= subject.size()) {
        // With NOTEMPTY_ATSTART the search still runs on past pos, so a miss ends the scan.
        if (!run(*impl_, subject, pos, options, &m)) break;
        if (!each(m)) return;
        // After an empty match the next one may not be empty at the same place.
        pos = m.end();
        // Example: a* on "xa" gives an empty match at 0; the search from 0 with NOTEMPTY_ATSTART
        // then finds "a" at [1,2), then an empty match at 2, and then the scan misses and stops.
        options = m.end() == m.begin() ? PCRE2_NOTEMPTY_ATSTART : 0;
    }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    // Copies each match, because for_each reuses one RegexMatch between calls.
    for_each(subject, [&](const RegexMatch& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& with) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for_each(subject, [&](const RegexMatch& m) {
        // Keeps the text between the end of the previous match and the start of this one
        // unchanged.
        out.append(subject.substr(last, m.begin() - last));
        out += with(m);
        last = m.end();
        return true;
    });
    // Appends the tail after the last match; with no match at all, this is the whole subject.
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view with) const {
    // with is captured by reference, which holds because the lambda only runs inside this call.
    return replace(subject, [&](const RegexMatch&) { return std::string(with); });
}

}  // namespace quarn
