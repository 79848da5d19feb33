// Entity of table `config_snmp`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_snmp {

VELMORA_ENTITY(Model, "config_snmp",
    (std::string, id)
    (std::string, device_id, Missing)
    (bool, enabled)
    (std::int16_t, version)
    (std::string, community, Secret)
    (std::int32_t, port)
    (std::int16_t, retries)
    (std::int16_t, timeout_seconds));

// The community a fresh row carries.
inline constexpr std::string_view kDefaultCommunity = "public";
// A fresh row: SNMPv2c on port 161, disabled.
Model make_default();

}  // namespace velmora::entity::config_snmp
