#include "dispose/lowered.hpp"

#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>

namespace quarn {

Lowered lower_with_origin(std::u32string_view src) {
    Lowered out;
    bool ascii = std::all_of(src.begin(), src.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
        out.text.assign(src);
        for (char32_t& c : out.text) if (c >= U'A' && c <= U'Z') c += 32;
        return out;
    }
    // To UTF-16, remembering the code point each unit belongs to.
    std::u16string s16;
    std::vector<std::size_t> cp_of_unit;
    s16.reserve(src.size());
    cp_of_unit.reserve(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        char32_t c = src[i];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c >= 0x10000) {
            s16 += static_cast<char16_t>(U16_LEAD(c));
            s16 += static_cast<char16_t>(U16_TRAIL(c));
            cp_of_unit.push_back(i);
            cp_of_unit.push_back(i);
        } else {
            s16 += static_cast<char16_t>(c);
            cp_of_unit.push_back(i);
        }
    }
    UErrorCode ec = U_ZERO_ERROR;
    icu::Edits edits;
    int32_t cap = static_cast<int32_t>(s16.size()) * 3 + 16;
    std::u16string d16(static_cast<std::size_t>(cap), u'\0');
    int32_t n = icu::CaseMap::toLower("", 0, s16.data(), static_cast<int32_t>(s16.size()), d16.data(), cap, &edits, ec);
    if (U_FAILURE(ec)) {
        // Fall back to the source itself: never happens with our capacity.
        out.text.assign(src);
        return out;
    }
    d16.resize(static_cast<std::size_t>(n));
    // Source unit of every destination unit.
    std::vector<std::size_t> src_unit(d16.size(), 0);
    icu::Edits::Iterator it = edits.getFineIterator();
    while (it.next(ec)) {
        int32_t si = it.sourceIndex(), di = it.destinationIndex();
        int32_t ol = it.oldLength(), nl = it.newLength();
        for (int32_t k = 0; k < nl; ++k) {
            int32_t s = it.hasChange() ? si + std::min(k, std::max(ol - 1, 0)) : si + k;
            src_unit[static_cast<std::size_t>(di + k)] = static_cast<std::size_t>(s);
        }
    }
    out.text.reserve(d16.size());
    out.origin.reserve(d16.size());
    for (std::size_t k = 0; k < d16.size();) {
        char32_t c = d16[k];
        std::size_t first = k;
        if (U16_IS_LEAD(c) && k + 1 < d16.size() && U16_IS_TRAIL(d16[k + 1])) {
            c = U16_GET_SUPPLEMENTARY(c, d16[k + 1]);
            k += 2;
        } else {
            ++k;
        }
        out.text += c;
        std::size_t su = std::min(src_unit[first], cp_of_unit.empty() ? 0 : cp_of_unit.size() - 1);
        out.origin.push_back(cp_of_unit.empty() ? 0 : cp_of_unit[su]);
    }
    return out;
}

std::u32string lowered(std::u32string_view s) { return lower_with_origin(s).text; }

}  // namespace quarn
