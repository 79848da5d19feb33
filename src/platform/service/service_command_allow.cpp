#include "platform/service/service_command_allow.hpp"

#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

CommandAllowService::Task<void> CommandAllowService::delete_by_device_id(std::string device_id) const {
    co_await dao_unit::delete_by_device_id_now(*dao(), std::move(device_id));
}

VELMORA_SERVICE_COMPONENT(CommandAllowService, CommandAllowDao);
VELMORA_AI_CRUD_OVER(CommandAllowService, 27);

}  // namespace velmora
