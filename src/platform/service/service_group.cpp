#include "platform/service/service_group.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_base_sync.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "platform/service/service_group_2_device.hpp"

namespace velmora {

template class SyncParticipant<GroupService, 2>;

GroupService::Task<void> GroupService::start() {
    const std::string id(kDefaultId);
    try {
        auto found = co_await dao()->find_by_id(id);
        if (found) co_return;
    } catch (const std::exception& e) {
        spdlog::error("[group] Failed to find default group: {}", e.what());
        co_return;
    }
    try {
        Model group;
        group.id = id;
        group.name = std::string(kDefaultName);
        co_await dao()->insert(std::move(group));
        spdlog::info("[group] 创建默认设备分组[{}].", id);
    } catch (const std::exception& e) {
        spdlog::error("[group] Failed to insert default group: {}", e.what());
    }
}

GroupService::Task<void> GroupService::ensure_group_name_unique(std::string name,
                                                               std::optional<std::string> exclude) const {
    auto listed = co_await dao()->find_all();
    for (const auto& row : listed) {
        auto g = row.read();
        if (g->name == name && (!exclude || g->id != *exclude)) throw to_error(ResultCode::GroupNameTaken);
    }
}

bool GroupService::may_share_key(const Model& row) const {
    // A namesake is allowed only for a group that links already point at.
    return links_->referenced_group_ids().contains(row.id);
}

BaseSync::Rows GroupService::merged(Rows rows, const Rows&, const Rows&, std::int8_t) const {
    return service_base_sync::keep_referenced(std::move(rows), "name", links_->referenced_group_ids());
}

VELMORA_COMPONENT(GroupService, 200, [](AppRegistry& app) {
    return std::make_shared<GroupService>(app.require<GroupDao>(), app.require<Group2DeviceService>());
});
VELMORA_SYNC_PARTICIPANT(GroupService);
VELMORA_AI_CRUD_OVER(GroupService, 2);

}  // namespace velmora
