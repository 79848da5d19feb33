// Entity of table `ai_skill`. The assistant's skills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

namespace velmora::entity::ai_skill {

VELMORA_ENTITY(Model, "ai_skill",
    (std::string, id)
    (std::int16_t, sort)
    (std::string, name, NullDefault)
    (std::string, content, NullDefault)
    (std::string, description, NullDefault));

// Body of the skill generation route.
struct ReqGenerateSkill {
    std::string task_id;
    std::string ai_provide_id;
    std::optional<std::string> chat_id;
    std::optional<std::string> name;
    std::optional<std::string> content;
    std::optional<std::string> key_points;
    std::optional<std::string> description;
};
VELMORA_JSON(ReqGenerateSkill, (task_id, ai_provide_id, chat_id, name, content, key_points, description))
VELMORA_JSON_OPTIONS(ReqGenerateSkill, o) { o.camel_case(); }

}  // namespace velmora::entity::ai_skill
