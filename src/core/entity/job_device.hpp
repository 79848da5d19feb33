// Entity of table `job_device`. Devices under monitoring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/device.hpp"
#include "core/entity/job_device_2_indicator.hpp"

namespace velmora::entity::job_device {

VELMORA_ENTITY(Model, "job_device",
    (std::string, id)
    (std::string, device_id)
    (bool, enabled)
    (std::int64_t, updated_at)
    (std::optional<::velmora::entity::device::Model>, device, Attached)
    (std::optional<std::vector<::velmora::entity::job_device_2_indicator::Model>>, indicators, Attached));

}  // namespace velmora::entity::job_device
