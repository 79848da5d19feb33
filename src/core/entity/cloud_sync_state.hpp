// Entity of table `cloud_sync_state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::cloud_sync_state {

VELMORA_ENTITY(Model, "cloud_sync_state",
    (std::string, id)
    (std::string, version));

}  // namespace velmora::entity::cloud_sync_state
