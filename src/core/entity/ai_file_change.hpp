// Entity of table `ai_file_change`. Changes of the assistant's file tools: state 0 pending, 1 accepted, 2 reverted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_file_change {

VELMORA_ENTITY(Model, "ai_file_change",
    (std::string, id)
    (std::int16_t, state)
    (std::string, path)
    (std::string, req_id)
    (std::int64_t, timestamp)
    (std::string, chat_id)
    (std::string, after_text)
    (std::optional<std::string>, device_id)
    (std::optional<std::string>, before_text));

}  // namespace velmora::entity::ai_file_change
