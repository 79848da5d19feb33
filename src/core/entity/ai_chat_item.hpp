// Entity of table `ai_chat_item`. One stored agent event of a chat; `context` is the event's payload.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_chat_item {

VELMORA_ENTITY(Model, "ai_chat_item",
    (std::string, id)
    (std::int16_t, type)
    (std::string, chat_id)
    (std::int64_t, timestamp)
    (nlohmann::json, context)
    (std::optional<std::string>, pid));

// Item type codes by the order of the agent event kinds, with the payload
// record each kind stores in `context`. The codes are not in kind order.
struct ItemKind {
    std::int16_t code;
    std::string_view payload;
};
inline constexpr std::array<ItemKind, 24> kItemKinds = {{
    {60, "RespAgentOpen"}, {61, "RespAgentOpen"}, {62, "RespAgentConflict"}, {63, "RespAgentOpen"},
    {64, "RespAgentError"}, {65, "RespAgentUser"}, {66, "RespAgentDelta"}, {67, "RespAgentDelta"},
    {68, "RespAgentToolCall"}, {69, "RespAgentToolCallDone"}, {70, "RespAgentToolCallChunk"},
    {71, "RespAgentDelta"}, {72, "RespAgentDelta"}, {73, "RespAgentConflictAnswered"},
    {74, "RespAgentToolSupervise"}, {75, "RespAgentShellDaemon"}, {83, "RespAgentShellDaemonChunk"},
    {76, "RespAgentStatus"}, {77, "RespAgentQuestion"}, {78, "RespAgentSubagentToolCall"},
    {79, "RespAgentSubagentToolDone"}, {80, "RespAgentSubagentOpen"}, {81, "RespAgentImage"},
    {82, "RespAgentQuestionAnswered"},
}};
inline constexpr std::size_t kShellDaemonChunkKind = 16;
inline constexpr std::size_t kStatusKind = 17;

// The kind (its order) of an item type code; none for a code outside the table.
std::optional<std::size_t> kind_of_type(std::int16_t code);

}  // namespace velmora::entity::ai_chat_item
