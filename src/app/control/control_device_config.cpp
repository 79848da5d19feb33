// The device routes beyond the generic ones: a device with its group and
// connection profiles, the local machine and the device tree.
#include "app/control/control_device.hpp"

namespace velmora {

ResultModel<RespDevice> DeviceController::local_device() const {
    return ResultModel<RespDevice>::ok(get_service().local_device().get());
}

DeviceController::Task<ResultModel<std::vector<RespTree>>> DeviceController::select_device_tree() const {
    return result_of(get_service().select_device_tree());
}

DeviceController::Task<ResultModel<std::vector<RespDevice>>> DeviceController::select_all_with_config() const {
    return result_of(get_service().select_all_with_config());
}

DeviceController::Task<ResultModel<std::optional<RespDevice>>> DeviceController::select_with_config(
    std::string id) const {
    return result_of(get_service().select_with_config(std::move(id)));
}

DeviceController::Task<ResultModel<RespDevice>> DeviceController::save_with_config(ReqDevice req) const {
    return result_of(get_service().save_with_config(std::move(req)));
}

DeviceController::Task<ResultModel<RespDevice>> DeviceController::update_with_config(ReqDevice req) const {
    return result_of(get_service().update_with_config(std::move(req)));
}

DeviceController::Task<ResultModel<>> DeviceController::delete_with_config(std::string id) const {
    return result_of(get_service().delete_with_config(std::move(id)));
}

namespace {

using Devices = DeviceController;

void device_config_routes(http::RouteSet& set) {
    set.get("/local_device", http::enveloped([](http::Request& req) {
        return ready(controller_of<Devices>(req)->local_device());
    }));
    set.get("/select_device_tree",
            http::enveloped([](http::Request& req) { return controller_of<Devices>(req)->select_device_tree(); }));
    set.get("/select_all_with_config",
            http::enveloped([](http::Request& req) { return controller_of<Devices>(req)->select_all_with_config(); }));
    set.get("/{id}/with_config", http::enveloped([](http::Request& req) {
        return controller_of<Devices>(req)->select_with_config(std::string(req.param("id")));
    }));
    set.post("/save_with_config", http::with_json<ReqDevice>([](http::Request& req, ReqDevice body) {
        return controller_of<Devices>(req)->save_with_config(std::move(body));
    }));
    set.post("/update_with_config", http::with_json<ReqDevice>([](http::Request& req, ReqDevice body) {
        return controller_of<Devices>(req)->update_with_config(std::move(body));
    }));
    // A GET delete: the web interface calls it this way.
    set.get("/{id}/delete_with_config", http::enveloped([](http::Request& req) {
        return controller_of<Devices>(req)->delete_with_config(std::string(req.param("id")));
    }));
}

}  // namespace

VELMORA_ROUTES("/device", device_config_routes);

}  // namespace velmora
