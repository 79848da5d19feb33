#include "app/control/control_shell.hpp"

#include "base/runtime.hpp"

namespace velmora {

ResultModel<std::vector<ShellDescr>> ShellController::discover() const {
    return ResultModel<std::vector<ShellDescr>>::from_result([&] { return shells_->discover(); });
}

boost::asio::awaitable<ResultModel<std::vector<std::string>>> ShellController::cmd_history(std::string shell_id) const {
    // History files are read from disk: off the serving threads.
    auto read = [](std::shared_ptr<ShellHistoryService> history,
                   std::string id) -> boost::asio::awaitable<std::vector<std::string>> {
        co_return co_await runtime::blocking([&] { return history->get_cmd_history(id); });
    };
    co_return co_await result_of(read(history_, std::move(shell_id)));
}

VELMORA_COMPONENT(ShellController, 420, [](AppRegistry& app) {
    return std::make_shared<ShellController>(app.require<ShellService>(), app.require<ShellHistoryService>());
});

namespace {

void shell_routes(http::RouteSet& set) {
    set.get("/discover", http::enveloped([](http::Request& req) {
        return ready(controller_of<ShellController>(req)->discover());
    }));
    set.get("/cmd/history/{shell_id}", http::enveloped([](http::Request& req) {
        return controller_of<ShellController>(req)->cmd_history(std::string(req.param("shell_id")));
    }));
}

}  // namespace

VELMORA_ROUTES("/shell", shell_routes);

}  // namespace velmora
