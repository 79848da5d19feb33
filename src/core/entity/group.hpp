// Entity of table `group`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::group {

VELMORA_ENTITY(Model, "group",
    (std::string, id)
    (std::string, name));

}  // namespace velmora::entity::group
