// Entity of table `ai_chat_memory_snapshot`. A chat's memory as it stood when a round began.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_chat_memory_snapshot {

VELMORA_ENTITY(Model, "ai_chat_memory_snapshot",
    (std::string, id)
    (std::string, chat_id)
    (std::string, item_id)
    (nlohmann::json, messages)
    (std::int64_t, timestamp));

}  // namespace velmora::entity::ai_chat_memory_snapshot
