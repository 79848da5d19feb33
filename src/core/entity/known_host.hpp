// Entity of table `known_host`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::known_host {

VELMORA_ENTITY(Model, "known_host",
    (std::string, id)
    (std::uint16_t, port)
    (std::string, host)
    (std::string, sha256)
    (std::int64_t, trusted_at)
    (std::string, algorithm));

}  // namespace velmora::entity::known_host
