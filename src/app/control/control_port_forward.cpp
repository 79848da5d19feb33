#include "app/control/control_port_forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"
#include "remote/forward/forward_manager.hpp"

namespace velmora {

boost::asio::awaitable<ResultModel<std::vector<PortForwardController::Model>>> PortForwardController::select_all_live()
    const {
    auto live = [](const PortForwardController* self) -> Task<std::vector<Model>> {
        auto rows = co_await self->get_service().find_all();
        std::vector<Model> out;
        out.reserve(rows.size());
        for (const auto& row : rows) out.push_back(self->get_service().fill_status(row.get()));
        co_return out;
    };
    co_return co_await result_of(live(this));
}

ResultModel<std::vector<PortForwardController::Model>> PortForwardController::select_by_device(
    std::string device_id) const {
    return ResultModel<std::vector<Model>>::ok(get_service().select_by_device(std::move(device_id)));
}

void PortForwardController::spawn_sync(Model rule) const {
    auto manager = manager_;
    boost::asio::co_spawn(
        runtime::io(),
        [manager, rule = std::move(rule)]() mutable -> boost::asio::awaitable<void> {
            co_await manager->sync_rule(std::move(rule));
        },
        boost::asio::detached);
}

boost::asio::awaitable<ResultModel<PortForwardController::Row>> PortForwardController::insert_rule(Model row) const {
    auto stored = co_await insert(std::move(row));
    if (stored.code == 200 && stored.data) spawn_sync(stored.data->get());
    co_return stored;
}

boost::asio::awaitable<ResultModel<PortForwardController::Row>> PortForwardController::update_rule(Model row) const {
    auto stored = co_await update(std::move(row));
    if (stored.code == 200 && stored.data) spawn_sync(stored.data->get());
    co_return stored;
}

boost::asio::awaitable<ResultModel<>> PortForwardController::delete_rule(std::string id) const {
    co_await manager_->stop_rule(id);
    co_return co_await delete_by_id(std::move(id));
}

VELMORA_COMPONENT(PortForwardController, 450, [](AppRegistry& app) {
    return std::make_shared<PortForwardController>(app.require<PortForwardService>(), app.require<ForwardManager>());
});

namespace {

void port_forward_routes(http::RouteSet& set) {
    using C = PortForwardController;
    crud_routes<C>(set, kSelect | kInsertBatch);
    set.get("/select_all", http::enveloped([](http::Request& req) {
        return controller_of<C>(req)->select_all_live();
    }));
    set.get("/select_by_device/{device_id}", http::enveloped([](http::Request& req) {
        return ready(controller_of<C>(req)->select_by_device(std::string(req.param("device_id"))));
    }));
    set.post("/insert", http::with_json<C::Model>([](http::Request& req, C::Model row) {
        return controller_of<C>(req)->insert_rule(std::move(row));
    }));
    set.post("/update", http::with_json<C::Model>([](http::Request& req, C::Model row) {
        return controller_of<C>(req)->update_rule(std::move(row));
    }));
    set.del("/delete/{id}", http::enveloped([](http::Request& req) {
        return controller_of<C>(req)->delete_rule(std::string(req.param("id")));
    }));
}

}  // namespace

VELMORA_ROUTES("/port_forward", port_forward_routes);

}  // namespace velmora
