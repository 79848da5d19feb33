// Entity of table `ai_plan_task`. Scheduled requests of the assistant: kind 1 daily, 2 every few hours, 3 once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_plan_task {

VELMORA_ENTITY(Model, "ai_plan_task",
    (std::string, id)
    (std::string, name)
    (bool, enabled)
    (std::string, prompt)
    (std::optional<std::string>, workspace_dir)
    (std::string, ai_provide_id)
    (std::int16_t, schedule_kind)
    (std::int16_t, cycle_day)
    (std::int16_t, time_minute)
    (std::int16_t, interval_hours)
    (std::string, weekdays)
    (std::int64_t, once_at)
    (std::int64_t, last_run_at)
    (std::int64_t, updated_at));

// Whether the task is to be run at `now_ms`, in the system's local time zone.
bool is_due(const Model& task, std::int64_t now_ms);

}  // namespace velmora::entity::ai_plan_task
