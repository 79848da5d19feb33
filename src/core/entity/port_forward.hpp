// Entity of table `port_forward`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::port_forward {

// `status` is the rule's live state, filled by the forward manager; never stored.
VELMORA_ENTITY(Model, "port_forward",
    (std::string, id)
    (std::string, device_id, Missing)
    (std::string, name, Missing)
    (std::int8_t, kind)
    (std::string, bind_address, Missing)
    (std::int32_t, bind_port)
    (std::string, target_host, Missing)
    (std::int32_t, target_port, Missing)
    (bool, enabled, Missing)
    (std::int16_t, status, Memory | Missing));

}  // namespace velmora::entity::port_forward
