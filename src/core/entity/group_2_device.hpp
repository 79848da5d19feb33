// Entity of table `group_2_device`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::group_2_device {

VELMORA_ENTITY(Model, "group_2_device",
    (std::string, id)
    (std::string, device_id)
    (std::string, group_id));

}  // namespace velmora::entity::group_2_device
