// Entity of table `config_ftp`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_ftp {

VELMORA_ENTITY(Model, "config_ftp",
    (std::string, id)
    (nlohmann::json, base, Secret)
    (std::string, device_id, Missing)
    (std::int16_t, security, Missing)
    (bool, ignore_cert, Missing));

// A fresh row: plain FTP on port 21.
Model make_default();

}  // namespace velmora::entity::config_ftp
