// Entity of table `config_key_pair`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_key_pair {

VELMORA_ENTITY(Model, "config_key_pair",
    (std::string, id)
    (std::string, name)
    (std::optional<std::string>, public_key)
    (std::optional<std::string>, private_key, Secret)
    (std::optional<std::string>, passphrase, Secret)
    (std::optional<std::string>, certificate, Secret));

}  // namespace velmora::entity::config_key_pair
