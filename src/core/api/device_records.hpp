// Records of the device inventory: a device with its group and connection
// profiles, the device tree, device import, and the assistant's compact views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/config_ftp.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/entity/config_snmp.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/json/record.hpp"

namespace velmora {

// A device with its group and one optional profile per protocol; absent
// values are written as null, never left out.
struct RespDevice {
    entity::device::Model device;
    std::optional<std::string> group_id;
    std::optional<entity::config_ssh::Model> config_ssh;
    std::optional<entity::config_rdp::Model> config_rdp;
    std::optional<entity::config_ftp::Model> config_ftp;
    std::optional<entity::config_snmp::Model> config_snmp;
    std::optional<entity::config_telnet::Model> config_telnet;

    bool operator==(const RespDevice&) const = default;

    // The copy without stored secrets: base passwords, the SSH passphrase and
    // keyboard-interactive answers, the SNMP community (emptied).
    static RespDevice redact(RespDevice resp);
};
VELMORA_JSON(RespDevice, (device, group_id, config_ssh, config_rdp, config_ftp, config_snmp, config_telnet))

// Save and update of a device: the same shape as the answer.
struct ReqDevice {
    entity::device::Model device;
    std::optional<std::string> group_id;
    std::optional<entity::config_ssh::Model> config_ssh;
    std::optional<entity::config_rdp::Model> config_rdp;
    std::optional<entity::config_ftp::Model> config_ftp;
    std::optional<entity::config_snmp::Model> config_snmp;
    std::optional<entity::config_telnet::Model> config_telnet;
};
VELMORA_JSON(ReqDevice, (device, group_id, config_ssh, config_rdp, config_ftp, config_snmp, config_telnet))

struct ReqGroupSet {
    std::string group_id;
    std::string device_id;
};
VELMORA_JSON(ReqGroupSet, (group_id, device_id))

// A node of the two-level device tree: groups (type 1) hold device nodes
// (type 0), whose `data` is the device row as compact JSON text.
struct RespTree {
    std::string id;
    std::string title;
    std::int16_t type = 0;
    std::optional<std::string> data;
    std::optional<std::vector<RespTree>> children;

    bool operator==(const RespTree&) const = default;
};
VELMORA_JSON(RespTree, (id, title, type, data, children))

inline constexpr std::int16_t kTreeDevice = 0;
inline constexpr std::int16_t kTreeGroup = 1;

// One SSH endpoint found in an import source.
struct DeviceImportItem {
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::optional<std::string> username;
    std::optional<std::string> jump_name;
    bool exists = false;

    bool operator==(const DeviceImportItem&) const = default;
};
VELMORA_JSON(DeviceImportItem, (name, host, port, username, jump_name, exists))
VELMORA_JSON_OPTIONS(DeviceImportItem, o) { o.defaults({"exists"}); }

// Import sources.
enum class ImportSource : std::int16_t { SshConfig = 1, Putty = 2, Xshell = 3, TermiusCsv = 4 };

struct ReqDeviceImportPreview {
    std::int16_t source = 0;
    std::string content;
};
VELMORA_JSON(ReqDeviceImportPreview, (source, content))
VELMORA_JSON_OPTIONS(ReqDeviceImportPreview, o) { o.defaults({"content"}); }

struct ReqDeviceImportApply {
    std::vector<DeviceImportItem> items;
};
VELMORA_JSON(ReqDeviceImportApply, (items))

struct RespDeviceImportApply {
    std::int32_t imported = 0;
    std::int32_t skipped = 0;
    std::int32_t jump_linked = 0;

    bool operator==(const RespDeviceImportApply&) const = default;
};
VELMORA_JSON(RespDeviceImportApply, (imported, skipped, jump_linked))

// The assistant's compact views of groups and of per-device batch results.
struct RespAiDevicesInfo {
    std::string id;
    std::string name;

    bool operator==(const RespAiDevicesInfo&) const = default;
};
VELMORA_JSON(RespAiDevicesInfo, (id, name))

struct RespAiGroupInfo {
    std::string id;
    std::string name;
    std::vector<RespAiDevicesInfo> devices;

    bool operator==(const RespAiGroupInfo&) const = default;
};
VELMORA_JSON(RespAiGroupInfo, (id, name, devices))

struct RespAiSshBatchItem {
    bool ok = false;
    std::string name;
    std::string host;
    std::string output;
    std::string device_id;
    std::optional<std::string> error;
    std::optional<std::int32_t> exit_code;

    bool operator==(const RespAiSshBatchItem&) const = default;
};
VELMORA_JSON(RespAiSshBatchItem, (ok, name, host, output, device_id, error, exit_code))

}  // namespace velmora
