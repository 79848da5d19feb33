// Entity of table `config_ssh`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_ssh {

VELMORA_ENTITY(Model, "config_ssh",
    (std::string, id)
    (nlohmann::json, base, Secret)
    (bool, use_gssapi)
    (std::string, device_id, Missing)
    (bool, use_ssh_agent)
    (bool, share_session, Init(1))
    (std::string, config_key_pair_id, Missing)
    (std::optional<std::string>, passphrase, Secret)
    (std::optional<std::string>, agent_key_id)
    (std::optional<std::string>, jump_device_id)
    (std::int64_t, shell_idle_timeout_seconds, Init(300))
    (std::optional<std::int8_t>, preferred_auth_method)
    (std::optional<nlohmann::json>, keyboard_interactive_answers, Secret));

// A fresh row: port 22, shared sessions, 300 s shell idle time.
Model make_default();

// The stored keyboard-interactive answers: none for SQL NULL, else the texts of
// a JSON array; any other value (JSON null included) is json::DecodeError.
std::optional<std::vector<std::string>> get_keyboard_interactive_answers(const Model& row);

}  // namespace velmora::entity::config_ssh
