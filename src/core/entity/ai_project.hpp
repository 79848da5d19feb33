// Entity of table `ai_project`. Projects into which chats are filed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_project {

VELMORA_ENTITY(Model, "ai_project",
    (std::string, id)
    (std::string, name)
    (std::int16_t, sort)
    (std::int64_t, timestamp));

}  // namespace velmora::entity::ai_project
