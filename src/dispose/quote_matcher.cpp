#include "dispose/quote_matcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------------
// Matching blocks of one fixed quote against many passages of one body.
//
// The result is exactly that of the matching-block procedure (SequenceMatcher): the longest run,
// earliest in the quote and then earliest in the passage, recursively before and after it. It is
// reached faster by two observations:
//  - every common run of length >= 2 lies within a maximal diagonal run that starts with a common
//    bigram; these few runs are listed once per comparison, and the longest run inside a
//    sub-range is the longest clipped run;
//  - in a range without any run of length >= 2 the procedure reduces to a greedy walk: the first
//    quote position with a match, at its first passage position, then on after both.
// The body is indexed once: the positions of every character and every bigram of the quote's
// alphabet, in order. A passage is a window of the body; cursors into those position lists move
// forward as the windows do, so a comparison costs about the number of matching pairs, not the
// window's length. Elements compare by code point (dense ids of the quote's alphabet).

class QuoteMatcher {
public:
    explicit QuoteMatcher(std::u32string_view a) : a_(a) {
        ascii_id_.fill(-1);
        a_id_.resize(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            int id = id_of(a[i]);
            if (id < 0) {
                id = alphabet_++;
                if (a[i] < 128) ascii_id_[a[i]] = id;
                else other_id_.emplace(a[i], id);
            }
            a_id_[i] = id;
        }
        bigram_.assign(static_cast<std::size_t>(alphabet_) * static_cast<std::size_t>(alphabet_), -1);
        words_ = (a.size() + 63) / 64;
        masks_.assign(static_cast<std::size_t>(alphabet_) * words_, 0);
        for (std::size_t i = 0; i < a.size(); ++i) {
            masks_[static_cast<std::size_t>(a_id_[i]) * words_ + i / 64] |= std::uint64_t{1} << (i % 64);
        }
        if (words_ <= 2) {
            masks128_.assign(static_cast<std::size_t>(alphabet_) + 1, 0);
            for (std::size_t c = 0; c < static_cast<std::size_t>(alphabet_); ++c) {
                unsigned __int128 w = masks_[c * words_];
                if (words_ == 2) w |= static_cast<unsigned __int128>(masks_[c * words_ + 1]) << 64;
                masks128_[c + 1] = w;
            }
            nmasks128_.resize(masks128_.size());
            for (std::size_t c = 0; c < masks128_.size(); ++c) nmasks128_[c] = ~masks128_[c];
        }
        a_big_.resize(a.size() > 0 ? a.size() - 1 : 0);
        for (std::size_t i = 0; i + 1 < a.size(); ++i) {
            int& g = bigram_[static_cast<std::size_t>(a_id_[i]) * alphabet_ + a_id_[i + 1]];
            if (g < 0) g = bigrams_++;
            a_big_[i] = g;
        }
    }

    // Indexes the body that the passages are cut from.
    void index(std::u32string_view body) {
        body_ = body;
        const std::size_t A = static_cast<std::size_t>(alphabet_), G = static_cast<std::size_t>(bigrams_);
        body_id_.resize(body.size());
        body_big_.resize(body.size());
        cpos_.reset(A);
        gpos_.reset(G);
        int prev = -1;
        for (std::size_t k = 0; k < body.size(); ++k) {
            const int id = id_of(body[k]);
            body_id_[k] = id;
            body_big_[k] = -1;
            if (id >= 0) {
                cpos_.count(static_cast<std::size_t>(id));
                if (prev >= 0) {
                    const int g = bigram_[static_cast<std::size_t>(prev) * A + static_cast<std::size_t>(id)];
                    body_big_[k - 1] = g;
                    if (g >= 0) gpos_.count(static_cast<std::size_t>(g));
                }
            }
            prev = id;
        }
        cpos_.layout();
        gpos_.layout();
        for (std::size_t k = 0; k < body.size(); ++k) {
            if (body_id_[k] >= 0) cpos_.add(static_cast<std::size_t>(body_id_[k]), static_cast<std::uint32_t>(k));
            if (body_big_[k] >= 0) gpos_.add(static_cast<std::size_t>(body_big_[k]), static_cast<std::uint32_t>(k));
        }
        cbase_.assign(A, 0);
        gbase_.assign(G, 0);
        cwork_.assign(A, 0);
        cstamp_.assign(A, 0);
        stamp_ = 0;
    }

    // Total size of the matching blocks of the quote and the passage body[s, s + m).
    std::size_t matched(std::size_t s, std::size_t m) {
        const std::size_t n = a_.size();
        if (n == 0 || m == 0) return 0;
        const char32_t* b = body_.data() + s;
        ++stamp_;
        // Maximal diagonal runs of length >= 2 within the window.
        for (std::size_t g = 0; g < gpos_.size(); ++g) seek(gpos_[g], gbase_[g], s);
        runs_.clear();
        const std::uint32_t gend = static_cast<std::uint32_t>(s + m - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const std::size_t g = static_cast<std::size_t>(a_big_[i]);
            const std::span<const std::uint32_t> list = gpos_[g];
            for (std::size_t p = gbase_[g]; p < list.size() && list[p] < gend; ++p) {
                std::size_t j = list[p] - s;
                if (i > 0 && j > 0 && a_[i - 1] == b[j - 1]) continue;  // not the start of its run
                std::size_t len = 2;
                while (i + len < n && j + len < m && a_[i + len] == b[j + len]) ++len;
                runs_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(len)});
            }
        }

        std::size_t total = 0;
        // Work list of ranges, visited left to right in both sequences (so that the greedy walk's
        // cursors only move forward); each carries the runs that may lie in it ([rlo, rhi) of pool_).
        // Longest first (then by position): a range's search stops at the first run shorter than
        // the best clipped length found, since clipping never lengthens a run.
        // Runs were listed by position; a stable counting sort by length keeps that order within
        // one length.
        lcount_.assign(n + 2, 0);
        for (const Run& u : runs_) ++lcount_[n + 1 - u.len];
        for (std::size_t k = 1; k < lcount_.size(); ++k) lcount_[k] += lcount_[k - 1];
        pool_.resize(runs_.size());
        for (std::size_t k = runs_.size(); k-- > 0;) pool_[--lcount_[n + 1 - runs_[k].len]] = runs_[k];
        stack_.clear();
        stack_.push_back({0, static_cast<std::uint32_t>(n), 0, static_cast<std::uint32_t>(m), 0,
                          static_cast<std::uint32_t>(pool_.size())});
        while (!stack_.empty()) {
            Range r = stack_.back();
            stack_.pop_back();
            if (r.alo >= r.ahi || r.blo >= r.bhi) continue;
            // Longest clipped run (earliest in a, then in b).
            std::uint32_t bi = 0, bj = 0, bl = 0;
            for (std::uint32_t k = r.rlo; k < r.rhi; ++k) {
                if (pool_[k].len < bl) break;
                Clip c = clip(pool_[k], r);
                if (c.len < 2) continue;
                if (c.len > bl || (c.len == bl && (c.i < bi || (c.i == bi && c.j < bj)))) {
                    bi = c.i;
                    bj = c.j;
                    bl = c.len;
                }
            }
            if (bl >= 2) {
                total += bl;
                // Runs for the two sides: those whose clipped part there is still >= 2 long.
                Range before{r.alo, bi, r.blo, bj, 0, 0}, after{bi + bl, r.ahi, bj + bl, r.bhi, 0, 0};
                // One pass: a run reaching two cells into a side is tested fully for that side.
                split_.clear();
                after.rlo = static_cast<std::uint32_t>(pool_.size());
                for (std::uint32_t k = r.rlo; k < r.rhi; ++k) {
                    const Run u = pool_[k];
                    if (u.i + 2 <= bi && u.j + 2 <= bj && clip(u, before).len >= 2) split_.push_back(u);
                    if (u.i + u.len >= after.alo + 2 && u.j + u.len >= after.blo + 2 && clip(u, after).len >= 2) pool_.push_back(u);
                }
                after.rhi = static_cast<std::uint32_t>(pool_.size());
                before.rlo = after.rhi;
                pool_.insert(pool_.end(), split_.begin(), split_.end());
                before.rhi = static_cast<std::uint32_t>(pool_.size());
                stack_.push_back(after);
                stack_.push_back(before);
                continue;
            }
            // Only single matches here: the greedy walk.
            std::size_t blo = s + r.blo;
            const std::size_t bhi = s + r.bhi;
            for (std::uint32_t i = r.alo; i < r.ahi && blo < bhi; ++i) {
                const std::size_t c = static_cast<std::size_t>(a_id_[i]);
                const std::span<const std::uint32_t> list = cpos_[c];
                std::size_t& cur = cwork_[c];
                if (cstamp_[c] != stamp_) {
                    seek(list, cbase_[c], s);
                    cur = cbase_[c];
                    cstamp_[c] = stamp_;
                }
                while (cur < list.size() && list[cur] < blo) ++cur;
                if (cur < list.size() && list[cur] < bhi) {
                    ++total;
                    blo = list[cur] + 1;
                }
            }
        }
        return total;
    }

    double ratio(std::size_t s, std::size_t m) {
        std::size_t t = a_.size() + m;
        if (t == 0) return 1.0;
        return 2.0 * static_cast<double>(matched(s, m)) / static_cast<double>(t);
    }

    // Whether lcs_narrow serves this quote (up to 128 characters).
    bool narrow() const { return words_ > 0 && words_ <= 2; }

    // LCS of the quote with `count` passages body[s[x], s[x] + m[x]) at once, for quotes of up to
    // 128 characters (one 128-bit word each). The passages are independent, so interleaving them
    // hides the latency of each one's chain of additions.
    void lcs_narrow(const std::size_t* s, const std::size_t* m, std::size_t count, std::size_t* out) const {
        using u128 = unsigned __int128;
        constexpr std::size_t LANES = 2;  // the unrolled loop below has two chains
        const std::size_t n = a_.size();
        const u128 low = n == 128 ? ~u128{0} : (u128{1} << n) - 1;
        for (std::size_t base = 0; base < count; base += LANES) {
            const std::size_t lanes = std::min(LANES, count - base);
            u128 v[LANES];
            const int* ids[LANES];
            std::size_t len[LANES], longest = 0;
            for (std::size_t x = 0; x < LANES; ++x) {
                v[x] = ~u128{0};
                ids[x] = body_id_.data() + (x < lanes ? s[base + x] : 0);
                len[x] = x < lanes ? m[base + x] : 0;
                longest = std::max(longest, len[x]);
            }
            std::size_t shortest = longest;
            for (std::size_t x = 0; x < LANES; ++x) shortest = std::min(shortest, len[x]);
            // masks128_[0] is the empty mask of characters outside the quote's alphabet (id -1).
            const u128* mk = masks128_.data() + 1;
            {
                // Two explicit chains, kept in registers (more would spill).
                u128 v0 = v[0], v1 = v[1];
                const int *i0 = ids[0], *i1 = ids[1];
                // With U = V & M: V & ~U equals V & ~M (the complements are stored beside the masks).
                const u128* nk = nmasks128_.data() + 1;
                for (std::size_t k = 0; k < shortest; ++k) {
                    const int c0 = i0[k], c1 = i1[k];
                    v0 = (v0 + (v0 & mk[c0])) | (v0 & nk[c0]);
                    v1 = (v1 + (v1 & mk[c1])) | (v1 & nk[c1]);
                }
                v[0] = v0;
                v[1] = v1;
            }
            for (std::size_t k = shortest; k < longest; ++k) {
                for (std::size_t x = 0; x < LANES; ++x) {
                    if (k >= len[x]) continue;
                    const u128 u = v[x] & mk[ids[x][k]];
                    v[x] = (v[x] + u) | (v[x] & ~u);
                }
            }
            for (std::size_t x = 0; x < lanes; ++x) {
                const u128 w = v[x] & low;
                out[base + x] = n - static_cast<std::size_t>(__builtin_popcountll(static_cast<std::uint64_t>(w)) +
                                                             __builtin_popcountll(static_cast<std::uint64_t>(w >> 64)));
            }
        }
    }

    // Positions of the quote's passage a[i0, i0 + len) (len >= 2) in the body, ascending, at most
    // `limit` of them (overlapping occurrences count). Candidates come from the position list of
    // the passage's rarest bigram.
    std::vector<std::size_t> occurrences(std::size_t i0, std::size_t len, std::size_t limit) const {
        std::size_t best_t = 0;
        for (std::size_t t = 1; t + 1 < len; ++t) {
            if (gpos_[static_cast<std::size_t>(a_big_[i0 + t])].size() <
                gpos_[static_cast<std::size_t>(a_big_[i0 + best_t])].size()) {
                best_t = t;
            }
        }
        std::vector<std::size_t> out;
        const std::u32string_view word = a_.substr(i0, len);
        for (std::uint32_t k : gpos_[static_cast<std::size_t>(a_big_[i0 + best_t])]) {
            if (out.size() >= limit) break;
            if (k < best_t) continue;
            const std::size_t p = k - best_t;
            if (p + len <= body_.size() && body_.compare(p, len, word) == 0) out.push_back(p);
        }
        return out;
    }

    // Length of the longest common subsequence of the quote and body[s, s + m), bit-parallel
    // (one bit per quote position). It bounds the matched total from above: the matching blocks
    // form a common subsequence.
    std::size_t lcs(std::size_t s, std::size_t m) {
        const std::size_t W = words_;
        if (W == 0) return 0;
        const std::size_t n = a_.size();
        if (W <= 2) {
            std::size_t out = 0;
            lcs_narrow(&s, &m, 1, &out);
            return out;
        }
        v_.assign(W, ~std::uint64_t{0});
        for (std::size_t k = s; k < s + m; ++k) {
            const int id = body_id_[k];
            if (id < 0) continue;
            const std::uint64_t* pm = &masks_[static_cast<std::size_t>(id) * W];
            unsigned carry = 0;
            for (std::size_t w = 0; w < W; ++w) {
                const std::uint64_t v = v_[w], u = v & pm[w];
                std::uint64_t sum;
                unsigned c1 = __builtin_add_overflow(v, u, &sum);
                unsigned c2 = __builtin_add_overflow(sum, static_cast<std::uint64_t>(carry), &sum);
                carry = c1 | c2;
                v_[w] = sum | (v & ~u);
            }
        }
        std::size_t ones = 0;
        for (std::size_t w = 0; w < W; ++w) {
            std::uint64_t v = v_[w];
            if (w == W - 1 && n % 64 != 0) v &= (std::uint64_t{1} << (n % 64)) - 1;
            ones += static_cast<std::size_t>(__builtin_popcountll(v));
        }
        return n - ones;
    }

private:
    struct Run {
        std::uint32_t i, j, len;
    };
    struct Range {
        std::uint32_t alo, ahi, blo, bhi, rlo, rhi;
    };
    struct Clip {
        std::uint32_t i, j, len;
    };

    int id_of(char32_t c) const {
        if (c < 128) return ascii_id_[c];
        auto it = other_id_.find(c);
        return it == other_id_.end() ? -1 : it->second;
    }

    // The part of a run inside a range (length 0 when less than two long).
    static Clip clip(const Run& u, const Range& r) {
        // Along the run's diagonal, quote position x pairs with passage position x + (j - i).
        const std::int32_t d = static_cast<std::int32_t>(u.j) - static_cast<std::int32_t>(u.i);
        std::int32_t s = static_cast<std::int32_t>(u.i);
        if (static_cast<std::int32_t>(r.alo) > s) s = static_cast<std::int32_t>(r.alo);
        if (static_cast<std::int32_t>(r.blo) - d > s) s = static_cast<std::int32_t>(r.blo) - d;
        std::int32_t e = static_cast<std::int32_t>(u.i + u.len);
        if (static_cast<std::int32_t>(r.ahi) < e) e = static_cast<std::int32_t>(r.ahi);
        if (static_cast<std::int32_t>(r.bhi) - d < e) e = static_cast<std::int32_t>(r.bhi) - d;
        if (e - s < 2) return {0, 0, 0};
        return {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s + d), static_cast<std::uint32_t>(e - s)};
    }

    // Moves a cursor to the first listed position at or after `at`: forward step by step (windows
    // mostly move right), or by binary search when the window moved left.
    static void seek(std::span<const std::uint32_t> list, std::size_t& cur, std::size_t at) {
        if (cur > 0 && cur <= list.size() && list[cur - 1] >= at) {
            cur = static_cast<std::size_t>(std::lower_bound(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cur),
                                                            static_cast<std::uint32_t>(at)) - list.begin());
            return;
        }
        while (cur < list.size() && list[cur] < at) ++cur;
    }

    std::u32string_view a_, body_;
    std::array<int, 128> ascii_id_{};
    std::unordered_map<char32_t, int> other_id_;
    int alphabet_ = 0, bigrams_ = 0;
    std::vector<int> a_id_, a_big_, bigram_;
    // Ascending positions per key, laid out one list after another.
    struct Lists {
        std::vector<std::uint32_t> start, fill, pos;
        void reset(std::size_t keys) { start.assign(keys + 1, 0); }
        void count(std::size_t key) { ++start[key + 1]; }
        void layout() {
            for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
            fill.assign(start.begin(), start.end() - 1);
            pos.resize(start.back());
        }
        void add(std::size_t key, std::uint32_t p) { pos[fill[key]++] = p; }
        std::size_t size() const { return start.size() - 1; }
        std::span<const std::uint32_t> operator[](std::size_t key) const {
            return {pos.data() + start[key], start[key + 1] - start[key]};
        }
    };
    Lists cpos_, gpos_;
    std::vector<int> body_big_;
    std::vector<std::size_t> cbase_, gbase_, cwork_;
    std::vector<int> body_id_;
    std::size_t words_ = 0;
    std::vector<std::uint64_t> masks_, v_;
    std::vector<unsigned __int128> masks128_, nmasks128_;
    std::vector<std::uint64_t> cstamp_;
    std::uint64_t stamp_ = 0;
    std::vector<Run> runs_, pool_, split_;
    std::vector<std::uint32_t> lcount_;
    std::vector<Range> stack_;
};

bool is_anchor_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

}  // namespace

double similarity(std::u32string_view a, std::u32string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    QuoteMatcher m(a);
    m.index(b);
    return m.ratio(0, b.size());
}

namespace {

struct Anchor {
    std::u32string_view word;
    std::size_t offset;
};

// Runs of 4 or more anchor characters, with their offsets, in order (repeats listed again).
std::vector<Anchor> anchors_of(std::u32string_view quote) {
    std::vector<Anchor> anchors;
    for (std::size_t i = 0; i < quote.size();) {
        if (!is_anchor_char(quote[i])) { ++i; continue; }
        std::size_t j = i;
        while (j < quote.size() && is_anchor_char(quote[j])) ++j;
        if (j - i >= 4) anchors.push_back({quote.substr(i, j - i), i});
        i = j;
    }
    return anchors;
}

void sort_unique(std::vector<std::size_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<std::vector<std::size_t>> candidate_starts(std::u32string_view quote, std::u32string_view text) {
    std::vector<Anchor> anchors = anchors_of(quote);
    if (anchors.empty()) return std::nullopt;
    std::vector<std::size_t> starts;
    for (const Anchor& w : anchors) {
        // Horspool search (anchor words are ASCII, so the shift table is small).
        const std::size_t len = w.word.size();
        std::array<std::size_t, 128> shift;
        shift.fill(len);
        for (std::size_t k = 0; k + 1 < len; ++k) shift[w.word[k]] = len - 1 - k;
        const char32_t last = w.word[len - 1];
        std::size_t seen = 0;
        for (std::size_t p = 0; p + len <= text.size() && seen < ANCHOR_LIMIT;) {
            const char32_t c = text[p + len - 1];
            if (c == last && text.compare(p, len, w.word) == 0) {
                starts.push_back(p > w.offset ? p - w.offset : 0);
                ++seen;
                ++p;  // overlapping occurrences count
                continue;
            }
            p += c < 128 ? shift[c] : len;
        }
    }
    sort_unique(starts);
    return starts;
}

FuzzySpan fuzzy_best(std::u32string_view quote, std::u32string_view body) {
    const std::size_t n = quote.size(), L = body.size();
    FuzzySpan best;
    if (n == 0) return best;
    std::size_t floor_len = std::max<std::size_t>(4, static_cast<std::size_t>(WINDOW_FLOOR * static_cast<double>(n)));
    if (L < floor_len) return best;

    QuoteMatcher matcher(quote);
    matcher.index(body);
    // Candidate starts (as candidate_starts gives them, found through the body's index).
    std::vector<Anchor> anchors = anchors_of(quote);
    std::vector<std::size_t> starts;
    if (!anchors.empty()) {
        for (const Anchor& w : anchors) {
            for (std::size_t p : matcher.occurrences(w.offset, w.word.size(), ANCHOR_LIMIT)) {
                starts.push_back(p > w.offset ? p - w.offset : 0);
            }
        }
        sort_unique(starts);
    } else {
        std::size_t step = std::max<std::size_t>(1, n / 6);
        std::size_t limit = std::max<std::size_t>(1, L >= n ? L - n + 1 : 0);
        for (std::size_t s = 0; s < limit; s += step) starts.push_back(s);
    }
    if (starts.empty()) return best;

    // A passage whose common subsequence with the quote cannot beat the best is skipped: the
    // similarity never exceeds 2 * LCS / (n + m), and only a strictly greater one replaces the best.
    auto consider = [&](std::size_t s, std::size_t m, std::size_t lcs) {
        if (2.0 * static_cast<double>(lcs) / static_cast<double>(n + m) <= best.similarity) return;
        double sim = matcher.ratio(s, m);
        if (sim > best.similarity) {
            best.similarity = sim;
            best.start = static_cast<std::int64_t>(s);
            best.length = m;
        }
    };
    auto compare = [&](std::size_t s, std::size_t len) {
        const std::size_t m = std::min(len, L - s);
        consider(s, m, matcher.lcs(s, m));
    };
    if (matcher.narrow()) {
        // The bounds of a batch of starts at once; the starts are still considered in order.
        constexpr std::size_t BATCH = 64;
        std::size_t ms[BATCH], lcs[BATCH];
        for (std::size_t b0 = 0; b0 < starts.size(); b0 += BATCH) {
            const std::size_t cnt = std::min(BATCH, starts.size() - b0);
            for (std::size_t x = 0; x < cnt; ++x) ms[x] = std::min(n, L - starts[b0 + x]);
            matcher.lcs_narrow(&starts[b0], ms, cnt, lcs);
            for (std::size_t x = 0; x < cnt; ++x) consider(starts[b0 + x], ms[x], lcs[x]);
        }
    } else {
        for (std::size_t s : starts) compare(s, n);
    }
    if (best.start < 0) return FuzzySpan{};

    const std::size_t b = static_cast<std::size_t>(best.start);
    const std::size_t lo = b >= 4 ? b - 4 : 0, hi = std::min(L, b + 4);
    const std::int64_t deltas[] = {-3, -1, 0, 1, 3, 6};
    for (std::size_t s = lo; s <= hi; ++s) {
        for (std::int64_t dl : deltas) {
            std::int64_t len = static_cast<std::int64_t>(n) + dl;
            if (len <= 0 || s >= L) continue;
            compare(s, static_cast<std::size_t>(len));
        }
    }
    return best;
}

FuzzyHit fuzzy_search(std::u32string_view quote, std::u32string_view body) {
    FuzzySpan b = fuzzy_best(quote, body);
    FuzzyHit out;
    out.similarity = b.similarity;
    out.start = b.start;
    if (b.start >= 0) out.passage = std::u32string(body.substr(static_cast<std::size_t>(b.start), b.length));
    return out;
}

}  // namespace quarn
