// Entity of table `config_ssh`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_ssh {

VELMORA_ENTITY(Model, "config_ssh",
    (std::string, id)
    (nlohmann::json, base, Secret)
    (bool, use_gssapi)
    (std::string, device_id)
    (bool, use_ssh_agent)
    (bool, share_session)
    (std::string, config_key_pair_id)
    (std::optional<std::string>, passphrase, Secret)
    (std::optional<std::string>, agent_key_id)
    (std::optional<std::string>, jump_device_id)
    (std::int64_t, shell_idle_timeout_seconds)
    (std::optional<std::int8_t>, preferred_auth_method)
    (std::optional<nlohmann::json>, keyboard_interactive_answers, Secret));

// A fresh row: port 22, shared sessions, 300 s shell idle time.
Model make_default();

}  // namespace velmora::entity::config_ssh
