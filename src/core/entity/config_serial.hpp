// Entity of table `config_serial`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_serial {

VELMORA_ENTITY(Model, "config_serial",
    (std::string, id)
    (std::string, port_name)
    (std::int32_t, baud_rate)
    (std::int16_t, data_bits)
    (std::int16_t, stop_bits)
    (std::string, parity)
    (std::string, flow_control));

}  // namespace velmora::entity::config_serial
