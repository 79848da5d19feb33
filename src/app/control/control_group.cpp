#include "app/control/control_group.hpp"

namespace velmora {

VELMORA_COMPONENT(GroupController, 450, [](AppRegistry& app) {
    return std::make_shared<GroupController>(app.require<GroupService>(), app.require<Group2DeviceService>());
});
// Insert, update and delete are the controller's own (control_group_write.cpp).
VELMORA_ROUTES("/group", [](http::RouteSet& set) { crud_routes<GroupController>(set, kSelect | kSelectAll | kInsertBatch); });

}  // namespace velmora
