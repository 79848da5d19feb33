// Entity of table `snippet`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::snippet {

// Describes one row as typed fields; sort is 16-bit, so it ends at 32767, and only remark and
// updated_at carry a further marker.
VELMORA_ENTITY(Model, "snippet",
    (std::string, id)
    (std::string, name)
    (std::string, command)
    (std::int16_t, sort)
    (std::string, remark, Missing)
    (std::int64_t, updated_at, NullDefault));

}  // namespace velmora::entity::snippet
