// A local shell of the machine, the configuration of one local shell session,
// and the context a terminal client is opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/env_util.hpp"
#include "core/json/record.hpp"
#include "core/model/ws/req_payload.hpp"
#include "core/shared.hpp"

namespace velmora {

// JSON keys in this order: "shell_id", "args", "description", "exe",
// "supports_osc633", "env" (an array of [name, value] pairs).
struct ShellDescr {
    std::string shell_id;
    std::vector<std::string> args;
    std::string description;
    std::optional<std::string> exe;
    bool supports_osc633 = false;
    std::vector<EnvPair> env;
    bool operator==(const ShellDescr&) const = default;
};
VELMORA_JSON(ShellDescr, (shell_id, args, description, exe, supports_osc633, env))

// One local shell session; no JSON form.
struct ConfigShell {
    ShellDescr shell_descr;
    std::vector<EnvPair> extra_env;
    std::optional<std::string> work_dir;
    // CPU share of pipe-shell commands: 1..99 lowers their priority, anything
    // else leaves it alone.
    std::int16_t cpu_percent = 0;
};

// What a terminal client is opened with. The device row is carried for the
// remote clients; the local ones do not read it.
template <class Config, class Device = std::monostate>
struct ContextBase {
    Shared<Config> config;
    WindowSize size;
    Device device{};
};

namespace json {
// Environment pairs travel as two-element arrays.
void json_write(Writer& w, const EnvPair& pair);
void json_read(Reader& r, EnvPair& pair);
}  // namespace json

}  // namespace velmora
