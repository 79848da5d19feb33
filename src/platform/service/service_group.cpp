#include "platform/service/service_group.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(GroupService, GroupDao);

}  // namespace velmora
