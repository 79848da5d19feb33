// Device groups (table `group`). Start-up guarantees the default group
// "000000"; inserts and updates refuse a name another group carries, unless
// a link already points at the incoming group. The name check and the write
// hold the name's lock, so two concurrent writers cannot both store a name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/dao/dao_group.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class Group2DeviceService;

class GroupService : public UniqueRowService<GroupDao>,
                     public SyncParticipant<GroupService, 2> {
public:
    static constexpr std::string_view kDefaultId = "000000";
    static constexpr std::string_view kDefaultName = "DefaultGroup";

    GroupService(std::shared_ptr<GroupDao> dao, std::shared_ptr<Group2DeviceService> links)
        : UniqueRowService(std::move(dao)), links_(std::move(links)) {}
    std::string_view name() const override { return "GroupService"; }

    // Creates the default group when it is missing; never fails start-up.
    Task<void> start() override;

    // 40030 when another group (not `exclude`) has exactly this name.
    Task<void> ensure_group_name_unique(std::string name, std::optional<std::string> exclude) const;

    // Of merged sync rows sharing a name, the groups that links point at, or
    // else the first.
    Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const override;

protected:
    bool same_key(const Model& a, const Model& b) const override { return a.name == b.name; }
    std::string lock_key(const Model& row) const override { return row.name; }
    bool may_share_key(const Model& row) const override;

private:
    std::shared_ptr<Group2DeviceService> links_;
};

}  // namespace velmora
