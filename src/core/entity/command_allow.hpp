// Entity of table `command_allow`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::command_allow {

VELMORA_ENTITY(Model, "command_allow",
    (std::string, id)
    (std::string, tool_id)
    (std::string, device_id)
    (std::int64_t, trusted_at)
    (std::string, command_hash)
    (std::string, command_preview));

}  // namespace velmora::entity::command_allow
