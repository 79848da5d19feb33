#include "app/control/control_port_forward.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(PortForwardController, PortForwardService, "/port_forward", kSelect | kInsertBatch);

}  // namespace velmora
