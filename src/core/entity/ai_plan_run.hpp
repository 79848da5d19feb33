// Entity of table `ai_plan_run`. Runs of plan tasks: status 1 running, 2 done, 3 failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_plan_run {

VELMORA_ENTITY(Model, "ai_plan_run",
    (std::string, id)
    (std::string, task_id)
    (std::string, chat_id)
    (std::int16_t, status)
    (std::int64_t, started_at)
    (std::int64_t, ended_at)
    (std::optional<std::string>, summary)
    (std::optional<std::string>, error));

}  // namespace velmora::entity::ai_plan_run
