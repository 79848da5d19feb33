#include "app/control/control_device.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(DeviceController, DeviceService, "/device", kAllCrudRoutes);

}  // namespace velmora
