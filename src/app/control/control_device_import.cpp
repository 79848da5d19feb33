#include "app/control/control_device_import.hpp"

namespace velmora {

VELMORA_COMPONENT(DeviceImportController, 421, [](AppRegistry& app) {
    return std::make_shared<DeviceImportController>(app.require<DeviceImportService>());
});

namespace {

using Imports = DeviceImportController;

void device_import_routes(http::RouteSet& set) {
    set.post("/preview", http::with_json<ReqDeviceImportPreview>([](http::Request& req, ReqDeviceImportPreview body) {
        return controller_of<Imports>(req)->preview(std::move(body));
    }));
    set.post("/apply", http::with_json<ReqDeviceImportApply>([](http::Request& req, ReqDeviceImportApply body) {
        return controller_of<Imports>(req)->apply(std::move(body));
    }));
}

}  // namespace

VELMORA_ROUTES("/device_import", device_import_routes);

}  // namespace velmora
