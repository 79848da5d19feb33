// What the listing tools of the application's own records share: rows ranked
// by keyword words, and the page published as the call's one JSON item.
// Include only from .cpp files (the page's JSON codec is instantiated there).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/tools/remote/tool_device_list.hpp"
#include "ai/tools/tool_base.hpp"
#include "core/json/codec.hpp"

namespace velmora::record_list {

// Every row when there are no words; else the rows that at least one word
// hits (`hits(row, word)`, counted per word), most hits first, then by the
// lowercased `name(row)`, then in the given order.
template <class Row, class Hits, class Name>
std::vector<Row> ranked(std::vector<Row> all, const std::vector<std::string>& words, Hits hits, Name name) {
    if (words.empty()) return all;
    std::vector<std::size_t> scores(all.size(), 0);
    std::vector<std::string> names;
    names.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        names.push_back(name(all[i]));
        for (const auto& w : words)
            if (hits(all[i], w)) ++scores[i];
    }
    std::vector<Row> out;
    for (auto i : device_search::rank(scores, names)) out.push_back(std::move(all[i]));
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
