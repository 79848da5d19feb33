#include "platform/service/service_group_2_device.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(Group2DeviceService, Group2DeviceDao);

}  // namespace velmora
