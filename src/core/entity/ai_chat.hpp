// Entity of table `ai_chat`. Chats of the assistant; `type` 1 user, 2 indicator discovery, 3 alert diagnosis, 4 plan task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_chat {

VELMORA_ENTITY(Model, "ai_chat",
    (std::string, id)
    (std::int16_t, sort)
    (std::string, title)
    (std::int64_t, timestamp)
    (std::int16_t, type));

// Chat kinds of `type`.
inline constexpr std::int16_t kChatUser = 1, kChatDiscovery = 2, kChatAlert = 3, kChatPlanTask = 4;

}  // namespace velmora::entity::ai_chat
