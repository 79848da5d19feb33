// Stored chat items as the compact text lines the assistant's agents read:
// one line per item, a chat's history by scope or by page, the one-line form
// of tool arguments and the user-intent block of role prompts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/ai_chat_item.hpp"

namespace velmora {

// Non-internal, non-null members as "key=value" in key order, cut at 400
// characters; any other value as its compact JSON.
std::string format_tool_args(const nlohmann::json& args);

// The line of a user message (65), tool call (68), finished call (69) or
// assistant text (71); none for other items.
std::optional<std::string> format_line(const entity::ai_chat_item::Model& item, std::size_t max);

struct ChatHistoryScope {
    enum Value : std::uint8_t { User = 0, RecentAi = 1, All = 2, Search = 3 };
    // Case and surrounding space ignored; anything unknown is User.
    static Value parse(std::string_view text);
    static std::string_view name(Value v);
};

std::string render_chat_history(const std::vector<entity::ai_chat_item::Model>& items, ChatHistoryScope::Value scope,
                                std::size_t limit, const std::optional<std::string>& keyword);
std::string render_chat_history_page(const std::vector<entity::ai_chat_item::Model>& items, std::size_t offset,
                                     std::size_t limit);

// "[Current Goal]" block when there is a goal, then the user's text under "[用户]".
std::string intent_prefix(std::string_view user_text, const std::optional<std::string>& goal);

}  // namespace velmora
