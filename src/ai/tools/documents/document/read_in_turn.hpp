// The batch loop of the document-reading tools: entries read one after the
// other, a cancelled run checked before each, a failed entry becoming its
// "<error> {}" item while the others go on.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/sync.hpp"

namespace velmora {

// `read` gives an entry's text (an awaitable of std::string) or throws.
template <class Spec, class Read>
boost::asio::awaitable<WrapItems> read_in_turn(const std::vector<Spec>& specs, const CancelToken& cancel,
                                               AiToolError cancelled, Read read) {
    WrapItems items;
    items.reserve(specs.size());
    for (const auto& spec : specs) {
        if (cancel.is_cancelled()) throw cancelled;
        std::string text;
        try {
            text = co_await read(spec);
        } catch (const AiToolError& e) {
            text = fmt::format("<error> {}", e.text());
        } catch (const std::exception& e) {
            text = fmt::format("<error> {}", e.what());
        }
        items.push_back(WrapItem::wrap_item(fmt::format("===== {} =====", spec.path), std::move(text)));
    }
    co_return items;
}

}  // namespace velmora
