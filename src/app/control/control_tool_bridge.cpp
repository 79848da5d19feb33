#include "app/control/control_tool_bridge.hpp"

#include <fmt/format.h>

#include "ai/runtime/tool_bridge.hpp"
#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ReqToolBridgeCall);

namespace velmora {

void ToolBridgeController::listening(std::uint16_t port) const {
    bridge_->set_endpoint(fmt::format("http://127.0.0.1:{}{}", port, kPath));
}

boost::asio::awaitable<ResultModel<std::string>> ToolBridgeController::call(ReqToolBridgeCall req,
                                                                            std::optional<CancelToken> abandoned) const {
    return result_of(bridge_->call(std::move(req.token), std::move(req.name), std::move(req.args), std::move(abandoned)));
}

VELMORA_COMPONENT(ToolBridgeController, 424, [](AppRegistry& app) {
    return std::make_shared<ToolBridgeController>(app.require<ToolBridge>());
});

namespace {

void tool_bridge_routes(http::RouteSet& set) {
    set.post("/call", http::with_json<ReqToolBridgeCall>([](http::Request& req, ReqToolBridgeCall body) {
        return controller_of<ToolBridgeController>(req)->call(std::move(body), req.client_gone());
    }));
}

}  // namespace

VELMORA_ROUTES("/tool_bridge", tool_bridge_routes);

}  // namespace velmora
