#include "platform/service/service_port_forward.hpp"

#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<PortForwardService, 8>;

PortForwardService::Model PortForwardService::fill_status(Model rule) const {
    rule.status = status_->get(rule.id).value_or(kStopped);
    return rule;
}

std::vector<PortForwardService::Model> PortForwardService::select_by_device(std::string device_id) const {
    std::vector<Model> out;
    for (const auto& row : dao()->get_by_device_id(device_id)) out.push_back(fill_status(row.get()));
    return out;
}

PortForwardService::Task<void> PortForwardService::delete_by_device_id(std::string device_id) const {
    co_await dao_unit::delete_by_device_id_now(*dao(), std::move(device_id));
}

VELMORA_SERVICE_COMPONENT(PortForwardService, PortForwardDao);
VELMORA_SYNC_PARTICIPANT(PortForwardService);
VELMORA_AI_CRUD_OVER(PortForwardService, 8);

}  // namespace velmora
