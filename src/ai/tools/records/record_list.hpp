// What the listing tools of the application's own records share: rows ranked
// by keyword words, and the page published as the call's one JSON item.
// Include only from .cpp files (the page's JSON codec is instantiated there).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/remote/tool_device_list.hpp"
#include "ai/tools/tool_base.hpp"
#include "core/api/query_page.hpp"
#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"

namespace velmora::record_list {

// A keyword word beside its lowercased form, folded once per call.
struct Word {
    std::string text;
    std::string folded;
};

inline std::vector<Word> fold(std::vector<std::string> words) {
    std::vector<Word> out;
    out.reserve(words.size());
    for (auto& w : words) {
        auto folded = utf8_util::to_lower(w);
        out.push_back({std::move(w), std::move(folded)});
    }
    return out;
}

// How many words hit a row: a word equal to its `id`, or inside one of its
// lowercased texts.
inline std::size_t hits(const std::vector<Word>& words, std::string_view id,
                        std::initializer_list<std::string_view> folded) {
    std::size_t n = 0;
    for (const auto& w : words) {
        bool hit = w.text == id;
        for (auto it = folded.begin(); !hit && it != folded.end(); ++it) hit = it->find(w.folded) != std::string_view::npos;
        if (hit) ++n;
    }
    return n;
}

inline std::vector<std::size_t> in_order(std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

// Indices into `rows`: all in order when there are no words; else those at
// least one word hits, most hits first, then by the lowercased name, then in
// the given order. `score(row, words)` answers the row's hits and its
// lowercased name; it runs once per row and no row is copied.
template <class Row, class Score>
std::vector<std::size_t> ranked(const std::vector<Row>& rows, const std::vector<Word>& words, Score score) {
    if (words.empty()) return in_order(rows.size());
    std::vector<std::size_t> scores(rows.size(), 0);
    std::vector<std::string> names(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto [n, name] = score(rows[i], words);
        scores[i] = n;
        if (n != 0) names[i] = std::move(name);
    }
    return device_search::rank_folded(scores, names);
}

// The same over rows whose lowercased names are kept beside them: `hits(i)`
// answers the hits of row i.
template <class Hits>
std::vector<std::size_t> ranked_folded(const std::vector<std::string>& names, const std::vector<Word>& words,
                                       Hits hits) {
    if (words.empty()) return in_order(names.size());
    std::vector<std::size_t> scores(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) scores[i] = hits(i);
    return device_search::rank_folded(scores, names);
}

// Page `page_number` of the ranked rows; only the page's rows are made, by `take(index)`.
template <class T, class Take>
QueryPage<T> page(const std::vector<std::size_t>& order, std::uint64_t page_number, std::uint64_t page_size, Take take) {
    QueryPage<T> out;
    out.total = order.size();
    out.page_size = page_size;
    out.page_number = page_number;
    const auto [first, end] = QueryPage<T>::span(page_number, page_size, order.size());
    out.rows.reserve(end - first);
    for (auto i = first; i < end; ++i) out.rows.push_back(take(order[i]));
    return out;
}

// The page's compact JSON as the call's one untitled item; a failure to
// write it is the call's execution error.
template <class Page>
std::string publish(kiln_agent::ToolContext& ctx, const Page& page) {
    std::string text;
    try {
        text = json::to_text(page);
    } catch (const std::exception& e) {
        throw AiToolError::execution(e.what());
    }
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

}  // namespace velmora::record_list
