// Entity of table `config_telnet`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"

namespace velmora::entity::config_telnet {

VELMORA_ENTITY(Model, "config_telnet",
    (std::string, id)
    (bool, nvt_eol)
    (nlohmann::json, base, Secret)
    (std::string, device_id, Missing)
    (std::int16_t, max_sessions, Init(5) | Missing)
    (std::optional<bool>, cmd_verify)
    (std::optional<std::string>, more_pattern)
    (std::optional<std::string>, more_response)
    (std::optional<nlohmann::json>, environment)
    (std::optional<std::string>, username_pattern)
    (std::optional<std::string>, password_pattern)
    (std::optional<nlohmann::json>, terminal_types)
    (std::optional<std::string>, prompt_pri_pattern)
    (std::optional<std::string>, prompt_alt_pattern)
    (std::optional<std::string>, disable_paging_command)
    (std::optional<std::int16_t>, cmd_verify_timeout_seconds));

// Patterns used when the row leaves them absent.
inline constexpr std::string_view MORE_PATTERN = R"((?i)-{2,}\s*\(?\s*more[^\r\n-]*\)?\s*-{2,})";
inline constexpr std::string_view MORE_RESPONSE = " ";
inline constexpr std::string_view USERNAME_PATTERN = "(?i)(?:user:|username|login|user name)";
inline constexpr std::string_view PASSWORD_PATTERN = "(?i)assword";
inline constexpr std::string_view PROMPT_PRI_PATTERN = R"((?m)#\s*$)";
inline constexpr std::string_view PROMPT_ALT_PATTERN = R"((?m)[>\]$%]\s*$)";

// A fresh row: port 23, at most 5 sessions, every optional column absent.
Model make_default();
// Echo time-out in seconds, always within 1..=120 (10 when absent or not positive).
std::int16_t resolve_cmd_verify_timeout_seconds(const Model& row);

// Typed views of the JSON columns. An absent column is none; a stored value of
// another shape is json::DecodeError and leaves the row as it is.
std::optional<std::map<std::string, std::string>> get_environment(const Model& row);
void set_environment(Model& row, const std::optional<std::map<std::string, std::string>>& env);
std::optional<std::vector<std::string>> get_terminal_types(const Model& row);
void set_terminal_types(Model& row, const std::optional<std::vector<std::string>>& types);

}  // namespace velmora::entity::config_telnet
