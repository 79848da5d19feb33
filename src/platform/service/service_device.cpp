#include "platform/service/service_device.hpp"

#include <algorithm>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<DeviceService, 1>;

DeviceService::Row DeviceService::select_local_device() const {
    std::call_once(local_->once, [&] { local_->row.emplace(entity::device::new_local()); });
    return *local_->row;
}

BaseService<DeviceDao>::Task<std::optional<DeviceService::Row>> DeviceService::find_by_id(std::string id) const {
    if (id == entity::device::kLocalId) co_return select_local_device();
    co_return co_await BaseService::find_by_id(std::move(id));
}

BaseService<DeviceDao>::Task<std::vector<DeviceService::Row>> DeviceService::find_all() const {
    auto rows = co_await BaseService::find_all();
    // The cache is keyed by id: drop the handle cached under the local id
    // instead of locking every row to read its id.
    if (auto stored_local = dao()->cache_map().get(std::string(entity::device::kLocalId))) {
        std::erase_if(rows, [&](const Row& row) { return row.same(*stored_local); });
    }
    co_return rows;
}

VELMORA_SERVICE_COMPONENT(DeviceService, DeviceDao);
VELMORA_SYNC_PARTICIPANT(DeviceService);
VELMORA_AI_CRUD_OVER(DeviceService, 1);

}  // namespace velmora
