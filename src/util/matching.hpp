#pragma once
// Matching blocks of two sequences (Ratcliff/Obershelp): the longest common contiguous run,
// earliest in a and then earliest in b on ties, then the same recursively before and after it.
// No element is junk and there is no popularity heuristic. Generic over the element type.
#include <algorithm>
#include <cstddef>
#include <span>
#include <unordered_map>
#include <vector>

namespace quarn {

struct MatchBlock {
    std::size_t a = 0, b = 0, size = 0;
};

template <typename T, typename Hash = std::hash<T>>
class SequenceMatcher {
public:
    SequenceMatcher(std::span<const T> a, std::span<const T> b) : a_(a), b_(b) {
        for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
        len_.assign(b_.size() + 1, 0);
        next_.assign(b_.size() + 1, 0);
    }

    // Longest common run within a[alo, ahi) and b[blo, bhi).
    MatchBlock longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        MatchBlock best{alo, blo, 0};
        // len_[j+1] holds the length of the run ending at a[i-1], b[j]; only touched slots are reset.
        std::vector<std::size_t>& touched = touched_;
        std::vector<std::size_t>& next_touched = next_touched_;
        touched.clear();
        for (std::size_t i = alo; i < ahi; ++i) {
            next_touched.clear();
            auto it = b2j_.find(a_[i]);
            if (it != b2j_.end()) {
                const std::vector<std::size_t>& where = it->second;
                for (auto w = std::lower_bound(where.begin(), where.end(), blo); w != where.end(); ++w) {
                    const std::size_t j = *w;
                    if (j >= bhi) break;
                    std::size_t k = (j > blo ? len_[j] : 0) + 1;
                    next_[j + 1] = k;
                    next_touched.push_back(j + 1);
                    if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
                }
            }
            for (std::size_t t : touched) len_[t] = 0;
            for (std::size_t t : next_touched) len_[t] = next_[t];
            for (std::size_t t : next_touched) next_[t] = 0;
            std::swap(touched, next_touched);
        }
        for (std::size_t t : touched) len_[t] = 0;
        return best;
    }

    // Every matching block, in order of position.
    std::vector<MatchBlock> blocks() {
        std::vector<MatchBlock> out;
        struct Range { std::size_t alo, ahi, blo, bhi; };
        std::vector<Range> todo{{0, a_.size(), 0, b_.size()}};
        while (!todo.empty()) {
            Range r = todo.back();
            todo.pop_back();
            if (r.alo >= r.ahi || r.blo >= r.bhi) continue;
            MatchBlock m = longest(r.alo, r.ahi, r.blo, r.bhi);
            if (m.size == 0) continue;
            out.push_back(m);
            todo.push_back({r.alo, m.a, r.blo, m.b});
            todo.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
        }
        std::sort(out.begin(), out.end(), [](const MatchBlock& x, const MatchBlock& y) {
            return x.a < y.a || (x.a == y.a && x.b < y.b);
        });
        return out;
    }

    std::size_t matched() {
        std::size_t m = 0;
        for (const MatchBlock& blk : blocks()) m += blk.size;
        return m;
    }

    // 2M / (|a| + |b|), 1.0 when both are empty.
    double ratio() {
        std::size_t total = a_.size() + b_.size();
        if (total == 0) return 1.0;
        return 2.0 * static_cast<double>(matched()) / static_cast<double>(total);
    }

private:
    std::span<const T> a_, b_;
    std::unordered_map<T, std::vector<std::size_t>, Hash> b2j_;
    std::vector<std::size_t> len_, next_, touched_, next_touched_;
};

template <typename T>
double similarity(std::span<const T> a, std::span<const T> b) {
    return SequenceMatcher<T>(a, b).ratio();
}

}  // namespace quarn
