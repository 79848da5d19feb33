// Links between devices and groups (table `group_2_device`): at most one link
// per device and group; a device may be in several groups. Every write of a
// device's links holds that device's lock.
#pragma once

#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class Group2DeviceService : public UniqueRowService<Group2DeviceDao>,
                            public SyncParticipant<Group2DeviceService, 3> {
public:
    using Link = entity::group_2_device::Model;
    // Device id -> its links, one per group, in link-table order.
    using DeviceGroups = std::unordered_map<std::string, std::vector<Link>>;

    Group2DeviceService(std::shared_ptr<GroupDao> groups, std::shared_ptr<Group2DeviceDao> links)
        : UniqueRowService(std::move(links)), groups_(std::move(groups)) {}
    std::string_view name() const override { return "Group2DeviceService"; }

    // Makes sure the device is linked to the group (which must exist: 40028),
    // removing extra links of that pair; links to other groups stay.
    Task<void> set_device_2_group(std::string device_id, std::string group_id) const;
    // The writes `set_device_2_group` makes, as steps of a write spanning
    // several tables; the caller has checked the group and holds the
    // device's lock (`hold_device`) until the unit has run.
    Task<std::vector<dao_unit::Step>> device_2_group_steps(std::string device_id, std::string group_id) const;
    Task<KeyedLocks::Guard> hold_device(std::string device_id) const { return locks().lock(std::move(device_id)); }
    // Moves every member of `from` to `to`.
    Task<void> reassign_group(std::string from, std::string to) const;

    Task<std::vector<Row>> find_by_device_id_all(std::string device_id) const;
    // The device's first link; none also when the links cannot be read.
    Task<std::optional<Row>> find_by_device_id(std::string device_id) const;
    // Never fails: an unreadable table gives an empty map.
    Task<DeviceGroups> find_by_device_id_2_group_map() const;
    Task<void> delete_old_device_2_group(std::vector<Row> links) const;
    // Removes the device's links, as one step of a write spanning several tables.
    dao_unit::Step delete_by_device_id_step(std::string device_id) const {
        return dao_unit::delete_by_device_id(*dao(), std::move(device_id));
    }
    // The group id of every link, for the groups' rules.
    std::set<std::string, std::less<>> referenced_group_ids() const;

    // (device id, group id) -> index of the first item carrying the pair.
    static std::map<std::pair<std::string, std::string>, std::size_t> index_group_2_device_pairs(
        const std::vector<nlohmann::json>& items);
    // The merged sync rows with one link per pair; a pair known on both sides
    // takes the cloud row when `op` is 2, else the local one.
    Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const override;

protected:
    bool same_key(const Model& a, const Model& b) const override;
    std::string lock_key(const Model& row) const override { return row.device_id; }

private:
    std::shared_ptr<GroupDao> groups_;
};

}  // namespace velmora
