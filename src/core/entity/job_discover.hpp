// Entity of table `job_discover`. Indicator-discovery runs: status 1 created, 2 running, 3 finished, 4 failed, 5 cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::job_discover {

VELMORA_ENTITY(Model, "job_discover",
    (std::string, id)
    (std::int16_t, status)
    (std::string, chat_id)
    (std::int64_t, timestamp)
    (std::string, job_device_id)
    (std::optional<std::int64_t>, ended_at)
    (std::optional<std::string>, summary)
    (std::optional<std::string>, error)
    (std::optional<std::string>, ai_provide_id));

}  // namespace velmora::entity::job_discover
