#include "app/control/control_ai_mcp_server.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<std::vector<RespAiMcpServerRuntime>>> AiMcpServerController::list_runtime() const {
    co_return co_await result_of(get_service().list_runtime());
}

asio::awaitable<ResultModel<RespAiMcpServerRuntime>> AiMcpServerController::reconnect(std::string id) const {
    co_return co_await result_of(get_service().reconnect(std::move(id)));
}

VELMORA_COMPONENT(AiMcpServerController, 450, [](AppRegistry& app) {
    return std::make_shared<AiMcpServerController>(app.require<AiMcpServerService>());
});

namespace {
using C = AiMcpServerController;

void ai_mcp_server_routes(http::RouteSet& set) {
    crud_routes<C>(set, kSelect | kSelectAll | kInsertBatch);
    set.get("/list_runtime", http::enveloped([](http::Request& req) { return controller_of<C>(req)->list_runtime(); }));
    set.post("/{id}/reconnect", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->reconnect(std::string(req.param("id")));
             }));
}
}  // namespace

VELMORA_ROUTES("/ai_mcp_server", ai_mcp_server_routes);

}  // namespace velmora
