#include "app/control/control_group.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(GroupController, GroupService, "/group", kSelect | kSelectAll | kInsertBatch);

}  // namespace velmora
