#include "app/control/control_serial.hpp"

#include "base/runtime.hpp"
#include "core/utf8_util.hpp"
#include "protocol/serial/serial.hpp"

namespace velmora {

boost::asio::awaitable<ResultModel<std::vector<std::string>>> SerialController::ports() const {
    auto names = co_await runtime::blocking([] {
        std::vector<std::string> out;
        try {
            for (auto& port : serial::available_ports()) out.push_back(utf8_util::to_lossy(port));
        } catch (const std::exception&) {
            out.clear();  // a listing that fails lists nothing
        }
        return out;
    });
    co_return ResultModel<std::vector<std::string>>::ok(std::move(names));
}

ResultModel<std::optional<SerialController::Model>> SerialController::config_get(const ReqSerialConfig& req) const {
    return ResultModel<std::optional<Model>>::from_result([&]() -> std::optional<Model> {
        auto found = configs_->get_by_port_name(req.port_name);
        if (!found) return std::nullopt;
        return found->get();
    });
}

boost::asio::awaitable<ResultModel<SerialController::Model>> SerialController::config_save(Model row) const {
    auto save = [](std::shared_ptr<ConfigSerialService> configs, Model row) -> boost::asio::awaitable<Model> {
        if (auto found = configs->get_by_port_name(row.port_name)) {
            row.id = found->get().id;
            co_return (co_await configs->update(std::move(row))).get();
        }
        co_return (co_await configs->insert(std::move(row))).get();
    };
    co_return co_await result_of(save(configs_, std::move(row)));
}

VELMORA_COMPONENT(SerialController, 421, [](AppRegistry& app) {
    return std::make_shared<SerialController>(app.require<ConfigSerialService>());
});

namespace {

void serial_routes(http::RouteSet& set) {
    set.get("/ports", http::enveloped([](http::Request& req) { return controller_of<SerialController>(req)->ports(); }));
    // A POST read: the web interface calls it this way.
    set.post("/config/get", http::with_json<ReqSerialConfig>([](http::Request& req, ReqSerialConfig body) {
        return ready(controller_of<SerialController>(req)->config_get(body));
    }));
    set.post("/config/save", http::with_json<SerialController::Model>([](http::Request& req, SerialController::Model body) {
        return controller_of<SerialController>(req)->config_save(std::move(body));
    }));
}

}  // namespace

VELMORA_ROUTES("/serial", serial_routes);

}  // namespace velmora
