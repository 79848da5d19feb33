// Entity of table `ai_chat_2_project`. Which chat is filed in which project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_chat_2_project {

VELMORA_ENTITY(Model, "ai_chat_2_project",
    (std::string, id)
    (std::string, chat_id)
    (std::string, project_id));

}  // namespace velmora::entity::ai_chat_2_project
