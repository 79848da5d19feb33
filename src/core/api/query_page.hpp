// One page of a list of rows with its paging data.
// Written as {"total":..,"rows":[..],"page_size":..,"page_number":..}; a .cpp
// that encodes a QueryPage includes core/json/codec_impl.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

template <class T>
struct QueryPage {
    std::uint64_t total = 0;  // rows before paging
    std::vector<T> rows;
    std::uint64_t page_size = 0;
    std::uint64_t page_number = 0;  // from 0

    // The first index and the end of page `page_number` of `page_size` rows
    // out of `total`; a page past the end is empty.
    static std::pair<std::uint64_t, std::uint64_t> span(std::uint64_t page_number, std::uint64_t page_size,
                                                        std::uint64_t total) {
        // The first index saturates instead of wrapping round.
        std::uint64_t first = 0;
        if (__builtin_mul_overflow(page_number, page_size, &first)) first = UINT64_MAX;
        if (first >= total) return {total, total};
        return {first, first + std::min<std::uint64_t>(page_size, total - first)};
    }

    // Cuts page `page_number` of `page_size` rows out of `all`. Neither number
    // is clamped; a page past the end is empty and still has the full total.
    static QueryPage make(std::uint64_t page_number, std::uint64_t page_size, std::vector<T> all) {
        QueryPage page;
        page.total = all.size();
        page.page_size = page_size;
        page.page_number = page_number;
        const auto [first, end] = span(page_number, page_size, all.size());
        page.rows.reserve(end - first);
        for (std::uint64_t i = first; i < end; ++i) page.rows.push_back(std::move(all[i]));
        return page;
    }

    VELMORA_JSON_CLASS(QueryPage, (total, rows, page_size, page_number))
};

}  // namespace velmora
