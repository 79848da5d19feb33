// Entity of table `config_rdp`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_rdp {

VELMORA_ENTITY(Model, "config_rdp",
    (std::string, id)
    (nlohmann::json, base, Secret)
    (std::string, device_id, Missing)
    (std::optional<std::string>, domain)
    (std::int16_t, color_depth, Init(32) | Missing)
    (std::int16_t, security, Missing)
    (bool, ignore_cert, Missing)
    (bool, console_session, Missing)
    (std::int32_t, keyboard_layout, Init(1033) | Missing)
    (std::optional<std::int16_t>, desktop_width)
    (std::optional<std::int16_t>, desktop_height)
    (std::optional<std::int32_t>, performance_flags)
    (std::optional<std::string>, drive_path)
    (std::optional<std::string>, aad_client_id)
    (std::optional<std::string>, aad_tenant));

// A fresh row: port 3389, 32-bit colour, US English keyboard.
Model make_default();

}  // namespace velmora::entity::config_rdp
