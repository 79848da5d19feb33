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
    (std::string, device_id)
    (std::string, name)
    (std::int8_t, kind)
    (std::string, bind_address)
    (std::int32_t, bind_port)
    (std::string, target_host)
    (std::int32_t, target_port)
    (bool, enabled)
    (std::int16_t, status, Memory));

}  // namespace velmora::entity::port_forward
