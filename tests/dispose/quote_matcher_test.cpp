/*
 * Tests the quote matcher's parts against reference results. candidate_starts aligns a query with
 * a body through its anchor words, similarity gives the matching-block ratio, and fuzzy_search
 * slides a window and refines it. Two randomised tests demand results equal to the bit: one
 * against SequenceMatcher, and one against a literal search that skips the indexing. Any pruning
 * must therefore keep the same scores and tie-breaking.
 */
#include "dispose/quote_matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dispose/quote_support.hpp"
#include "util/matching.hpp"
#include "util/text.hpp"

using namespace quarn;
using quarn::testing::filler;

// Each body hit of an anchor yields the hit's position minus the anchor's query offset, clamped at
// 0 and deduplicated: abcd at 2 and 6 with offsets 3 and 11 leaves 0 and 3. Overlapping hits all
// count. A query of words no longer than three letters has no anchors and gives no value, while an
// anchor that never occurs gives an empty list.
TEST(CandidateStarts, AnchorsOffsetsOverlapAndLimit) {
    std::u32string q = U"xy abcd ef abcd";  // "abcd" listed twice: offsets 3 and 11
    auto s = candidate_starts(q, U"..abcdabcd");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (std::vector<std::size_t>{0, 3}));
    auto t = candidate_starts(U"aaaa", U"aaaaaa");  // overlapping occurrences at 0, 1, 2
    EXPECT_EQ(*t, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_FALSE(candidate_starts(U"it is a way", U"it is a way").has_value());
    auto none = candidate_starts(U"word", U"nothing");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    std::u32string many;
    for (int i = 0; i < 1000; ++i) many += U"word ";
    // The earliest ANCHOR_LIMIT starts are kept; word recurs every five characters, so the last
    // kept start is 5 * (ANCHOR_LIMIT - 1).
    auto capped = candidate_starts(U"word", many);
    EXPECT_EQ(capped->size(), ANCHOR_LIMIT);
    EXPECT_EQ(capped->back(), 5 * (ANCHOR_LIMIT - 1));
}

// The ratio is 2M/T, case sensitive: abcd against bcde matches 3 of 8 characters, giving 0.75, and
// Abc against abc gives 4/6.
TEST(Similarity, BasicValues) {
    EXPECT_EQ(similarity(U"", U""), 1.0);
    EXPECT_EQ(similarity(U"abc", U""), 0.0);
    EXPECT_EQ(similarity(U"abcd", U"abcd"), 1.0);
    EXPECT_DOUBLE_EQ(similarity(U"abcd", U"bcde"), 0.75);
    EXPECT_EQ(similarity(U"Abc", U"abc"), 2.0 * 2 / 6);
}

// The quote matcher must give exactly the matching-block procedure's result.
TEST(Similarity, AgreesWithTheMatchingBlockProcedure) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 4000; ++round) {
        // Every third round uses at most three letters to force repeated blocks, and an occasional
        // U+0130 brings in a character outside ASCII.
        std::size_t alpha = 1 + rng() % (round % 3 == 0 ? 3 : 12);
        auto make = [&](std::size_t len) {
            std::u32string s;
            for (std::size_t i = 0; i < len; ++i) {
                char32_t c = U'a' + static_cast<char32_t>(rng() % alpha);
                if (rng() % 40 == 0) c = U'\u0130';
                s += c;
            }
            return s;
        };
        std::u32string a = make(rng() % 60), b = make(rng() % 60);
        // Every fifth round builds b from a suffix of a, then noise, then a itself, so long shared
        // blocks compete.
        if (round % 5 == 0 && !a.empty()) b = a.substr(rng() % a.size()) + make(rng() % 8) + a;
        double expect = SequenceMatcher<char32_t>(std::span<const char32_t>(a), std::span<const char32_t>(b)).ratio();
        ASSERT_EQ(similarity(a, b), expect) << to_utf8(a) << " | " << to_utf8(b);
    }
}

TEST(FuzzySearch, RefinementFindsShiftedAndResizedPassages) {
    // The query-length window at the anchored start reads the query exactly, with the s of dogs
    // outside it, so the similarity is 1.
    std::u32string body = to_u32(filler(400) + " the quick brown fox jumps over lazy dogs " + filler(400, 2));
    std::u32string q = U"the quick brown fox jumps over lazy dog";
    FuzzyHit h = fuzzy_search(q, body);
    EXPECT_EQ(h.similarity, 1.0);
    EXPECT_EQ(h.passage, q);
}

// The literal fuzzy search over the generic matching-block procedure, as a reference for the
// indexed and pruned search.
namespace {

FuzzyHit reference_fuzzy(std::u32string_view q, std::u32string_view body) {
    const std::size_t n = q.size(), L = body.size();
    FuzzyHit best;
    // A body shorter than 4 characters or 80% of the query returns the empty hit without any
    // comparison.
    if (n == 0 || L < std::max<std::size_t>(4, static_cast<std::size_t>(0.8 * static_cast<double>(n)))) return best;
    std::vector<std::size_t> starts;
    if (auto c = candidate_starts(q, body)) {
        starts = *c;
    } else {
        // With no anchors, starts step by a sixth of the query length, at least 1; a 12-character
        // query steps by 2.
        std::size_t step = std::max<std::size_t>(1, n / 6);
        for (std::size_t s = 0; s < std::max<std::size_t>(1, L >= n ? L - n + 1 : 0); s += step) starts.push_back(s);
    }
    auto cmp = [&](std::size_t s, std::size_t len) {
        std::u32string_view p = body.substr(s, len);
        double r = SequenceMatcher<char32_t>(std::span<const char32_t>(q.data(), q.size()),
                                             std::span<const char32_t>(p.data(), p.size())).ratio();
        // Only a strictly greater score replaces the best, so the earliest of equal scores wins.
        if (r > best.similarity) best = {r, static_cast<std::int64_t>(s), std::u32string(p)};
    };
    for (std::size_t s : starts) cmp(s, n);
    if (best.start < 0) return FuzzyHit{};
    std::size_t b = static_cast<std::size_t>(best.start);
    // Refinement retries starts within 4 of the best with lengths from 3 shorter to 6 longer, and
    // substr clips windows at the body's end.
    for (std::size_t s = b >= 4 ? b - 4 : 0; s <= std::min(L, b + 4); ++s) {
        for (long d : {-3L, -1L, 0L, 1L, 3L, 6L}) {
            long len = static_cast<long>(n) + d;
            if (len <= 0 || s >= L) continue;
            cmp(s, static_cast<std::size_t>(len));
        }
    }
    return best;
}

}  // namespace

TEST(FuzzySearch, AgreesWithTheLiteralProcedure) {
    std::mt19937 rng(99);
    const char32_t* words[] = {U"that", U"with", U"tests", U"pass", U"a", U"of", U"build", U"green", U"it", U"x_1"};
    for (int round = 0; round < 300; ++round) {
        std::u32string body;
        std::size_t len = 50 + rng() % 600;
        while (body.size() < len) {
            body += words[rng() % 10];
            body += (rng() % 7 == 0) ? U'.' : U' ';
        }
        std::size_t qlen = 4 + rng() % 60;
        std::size_t at = rng() % (body.size() - std::min(body.size() - 1, qlen));
        std::u32string q = body.substr(at, qlen);
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
            if (!q.empty()) q[rng() % q.size()] = U"abtz. "[rng() % 6];
        }
        // Every fourth round uses only short words, so the search takes the stride path.
        if (round % 4 == 0) q = U"it a of it a";
        FuzzyHit got = fuzzy_search(q, body), want = reference_fuzzy(q, body);
        ASSERT_EQ(got.similarity, want.similarity) << to_utf8(q) << " | " << to_utf8(body);
        ASSERT_EQ(got.start, want.start) << to_utf8(q);
        ASSERT_EQ(got.passage, want.passage) << to_utf8(q);
    }
}
