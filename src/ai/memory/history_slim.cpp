/*
 * Rebuilds user and assistant messages part by part and cuts the list only afterwards, so `keep`
 * counts messages that still hold content, not raw history entries.
 */
#include "ai/memory/history_slim.hpp"

namespace velmora {

std::vector<kiln_core::Message> slim_history(const std::vector<kiln_core::Message>& messages, std::size_t keep) {
    std::vector<kiln_core::Message> out;
    for (const auto& m : messages) {
        if (const auto* u = std::get_if<kiln_core::UserMessage>(&m)) {
            kiln_core::UserMessage copy;
            for (const auto& p : u->content) {
                if (!std::holds_alternative<kiln_core::ToolResult>(p)) copy.content.push_back(p);
            }
            if (!copy.content.empty()) out.emplace_back(std::move(copy));
        } else if (const auto* a = std::get_if<kiln_core::AssistantMessage>(&m)) {
            kiln_core::AssistantMessage copy{a->id, {}};
            for (const auto& p : a->content) {
                if (!std::holds_alternative<kiln_core::ToolCall>(p)) copy.content.push_back(p);
            }
            if (!copy.content.empty()) out.emplace_back(std::move(copy));
        } else {
            out.push_back(m);
        }
    }
    // With 5 messages left and keep = 2, the first 3 are erased. The size test stops the iterator
    // from moving before begin() when fewer than `keep` remain.
    if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    return out;
}

}  // namespace velmora
