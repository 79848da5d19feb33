// Devices (table `device`) together with their group links and per-protocol
// connection profiles: save and update in one request, reads with profiles,
// the device tree, and the cascade delete. The local machine is the
// in-memory row "000000": reads by that id answer it, listings never show it,
// and the assistant cannot write it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/dao/dao_device.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/api/device_records.hpp"
#include "platform/service/device_cascade.hpp"
#include "platform/service/service_group_2_device.hpp"

namespace velmora {

class GroupService;
class ConfigSshService;
class ConfigRdpService;
class ConfigFtpService;
class ConfigSnmpService;
class ConfigTelnetService;
class PortForwardService;
class CommandAllowService;

class DeviceService : public BaseService<DeviceDao>,
                      public SyncParticipant<DeviceService, 1> {
public:
    using Device = entity::device::Model;

    // The components a device is made of.
    struct Parts {
        std::shared_ptr<GroupService> groups;
        std::shared_ptr<ConfigSshService> ssh;
        std::shared_ptr<ConfigRdpService> rdp;
        std::shared_ptr<ConfigFtpService> ftp;
        std::shared_ptr<ConfigSnmpService> snmp;
        std::shared_ptr<PortForwardService> forwards;
        std::shared_ptr<ConfigTelnetService> telnet;
        std::shared_ptr<CommandAllowService> approvals;
        std::shared_ptr<Group2DeviceService> links;
        // Monitoring rows of the device, deleted in the same transaction.
        std::vector<DeviceCascade> cascades{};
    };

    DeviceService(std::shared_ptr<DeviceDao> dao, Parts parts) : BaseService(std::move(dao)), parts_(std::move(parts)) {}
    std::string_view name() const override { return "DeviceService"; }

    // The local machine's row, built on first use and kept for the process.
    Row select_local_device() const;
    // The local machine as a device without group or profiles.
    Shared<RespDevice> local_device() const;

    Task<std::optional<Row>> find_by_id(std::string id) const override;
    // The generic writes refuse the local machine's id (40093 "000000"): no
    // read would ever show such a row.
    Task<Row> insert(Device row) const override;
    Task<std::vector<Row>> insert_batch(std::vector<Device> rows) const override;
    // The generic delete is the cascade delete: no link or profile outlives its device.
    Task<std::uint64_t> delete_by_id(std::string id) const override;
    // Every stored device but "000000".
    Task<std::vector<Row>> find_all() const override;
    Task<std::shared_ptr<const std::string>> find_all_json() const override;
    Task<std::vector<Row>> find_all_registered() const;
    // Sync leaves the local machine alone.
    std::optional<std::string> skip_id() const override { return std::string(entity::device::kLocalId); }

    Task<void> update_profile(std::string id, std::string profile) const;
    Task<void> update_local_profile(std::string profile) const;
    // Stores a detected operating system; the same code writes nothing.
    Task<void> update_os_type(std::string id, std::int16_t os_type) const;
    // Newest `updated_at` first, then by name (byte order); stable.
    static void sort_devices_by_updated_at_desc(std::vector<Row>& rows);

    // Bind a profile to its device and bring `base` (and Telnet's terminal
    // types and environment) into canonical form; decoding errors are thrown.
    static entity::config_ssh::Model normalize_config_ssh(const std::string& device_id, entity::config_ssh::Model m);
    static entity::config_telnet::Model normalize_config_telnet(const std::string& device_id,
                                                                entity::config_telnet::Model m);
    static entity::config_rdp::Model normalize_config_rdp(const std::string& device_id, entity::config_rdp::Model m);
    static entity::config_ftp::Model normalize_config_ftp(const std::string& device_id, entity::config_ftp::Model m);
    // The assistant may not write the local machine or a row without name or host.
    static void assert_writable_device(const Device& device);

    // Create and edit a device with its group and profiles; the answer is the
    // device read back. Bad input is refused before anything is written, and
    // a create that fails half-way leaves no trace of the device.
    Task<RespDevice> save_with_config(ReqDevice req) const;
    Task<RespDevice> update_with_config(ReqDevice req) const;

    // One device with its group and all five profiles (missing ones are
    // created from defaults); none when no device has the id.
    Task<std::optional<RespDevice>> select_with_config(std::string id) const;
    // Every registered device with the profiles it has; creates nothing.
    Task<std::vector<RespDevice>> select_all_with_config() const;

    // The groups with their devices; a device without a usable link sits
    // under the default group.
    Task<std::vector<RespTree>> select_device_tree() const;
    using Children = std::unordered_map<std::string, std::vector<RespTree>>;
    static Children build_device_children_by_group(const std::vector<Device>& devices,
                                                   const std::unordered_set<std::string>& group_ids,
                                                   const Group2DeviceService::DeviceGroups& memberships);
    static std::vector<RespTree> build_group_trees(std::vector<entity::group::Model> groups, Children& children);

    // Deletes the device with its profiles, forward rules, remembered command
    // approvals and group links, in one transaction.
    Task<void> delete_with_config(std::string id) const;

    // The assistant's writes of devices (rows as JSON; "group_id" extra).
    Task<Device> ai_insert_device(nlohmann::json row) const;
    Task<Device> ai_update_device(nlohmann::json row) const;
    Task<void> ai_delete_device(std::string id) const;

    const Parts& parts() const { return parts_; }

private:
    static Error local_id_taken();
    // Writes the device (inserted when `create`, else updated) with its
    // profiles and its link to `group_id`, in one transaction.
    Task<void> write_device(ReqDevice req, std::string group_id, bool create) const;
    // The one place a device delete stops what runs for the device (its port
    // forwards) and adds the deletion of its monitoring rows to the cascade
    // `steps`; the forwarding and monitoring subsystems fill it in.
    Task<void> stop_device_work(const std::string& id, std::vector<dao_unit::Step>& steps) const;
    static void normalize_all(const std::string& device_id, ReqDevice& req);
    Task<void> check_group(std::string group_id) const;
    Task<std::vector<Device>> sorted_registered() const;

    struct LocalCell {
        std::once_flag once;
        std::optional<Row> row;
    };
    std::shared_ptr<LocalCell> local_ = std::make_shared<LocalCell>();
    Parts parts_;
};

}  // namespace velmora
