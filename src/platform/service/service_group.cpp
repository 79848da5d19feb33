#include "platform/service/service_group.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"

namespace velmora {

template class SyncParticipant<GroupService, 2>;

BaseSync::Rows GroupService::merged(Rows rows, const Rows&, const Rows&, std::int8_t) const {
    std::set<std::string, std::less<>> referenced;
    memberships_->cache_map().for_each(
        [&](const std::string&, const Shared<entity::group_2_device::Model>& row) { referenced.insert(row.read()->group_id); });
    return service_base_sync::keep_referenced(std::move(rows), "name", referenced);
}

VELMORA_COMPONENT(GroupService, 200, [](AppRegistry& app) {
    return std::make_shared<GroupService>(app.require<GroupDao>(), app.require<Group2DeviceDao>());
});
VELMORA_SYNC_PARTICIPANT(GroupService);
VELMORA_AI_CRUD_OVER(GroupService, 2);

}  // namespace velmora
