// Host snapshot for the assistant's context and the diagnostics archive, and
// the account names of one device's users and groups.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json/record.hpp"

namespace velmora {

// What this platform offers the web interface; snake-case keys.
struct RespPlatformInfo {
    std::string os;
    bool mobile = false;
    bool has_serial = false;
    bool has_web_login = false;
    bool has_local_shell = false;
    bool operator==(const RespPlatformInfo&) const = default;
};
VELMORA_JSON(RespPlatformInfo, (os, mobile, has_serial, has_web_login, has_local_shell))

struct SystemInfo {
    std::string cpu_info;
    std::string disk_info;
    std::string memory_info;
    std::optional<std::string> terminal;  // the local shell of the settings, when set and found
    RespPlatformInfo platform_info;
};
VELMORA_JSON(SystemInfo, (cpu_info, disk_info, memory_info, terminal, platform_info))
VELMORA_JSON_OPTIONS(SystemInfo, o) { o.camel_case(); }

struct SshIdentityMaps {
    std::unordered_map<std::uint32_t, std::string> uid_to_name;
    std::unordered_map<std::uint32_t, std::string> gid_to_name;
};
// {"uidToName": {"0": "root", ...}, "gidToName": {...}}; entries in no particular order.
void json_write(json::Writer& w, const SshIdentityMaps& maps);

}  // namespace velmora
