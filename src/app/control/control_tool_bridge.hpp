// Controller of "/tool_bridge": the route that scripts of the script tool call
// to run the assistant's other tools. It needs no sign-in: the body carries
// the script run's bridge token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/control/control_component.hpp"
#include "base/sync.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace velmora {

class ToolBridge;

struct ReqToolBridgeCall {
    std::string token;
    std::string name;
    json::Value args;
};
VELMORA_JSON(ReqToolBridgeCall, (token, name, args))
VELMORA_JSON_OPTIONS(ReqToolBridgeCall, o) { o.defaults({"args"}); }

class ToolBridgeController : public Controller {
public:
    static constexpr std::string_view kPath = "/tool_bridge/call";

    explicit ToolBridgeController(std::shared_ptr<const ToolBridge> bridge) : bridge_(std::move(bridge)) {}
    std::string_view name() const override { return "ToolBridgeController"; }

    // Scripts reach the listener that actually bound, on the loopback address.
    void listening(std::uint16_t port) const;
    boost::asio::awaitable<ResultModel<std::string>> call(ReqToolBridgeCall req,
                                                          std::optional<CancelToken> abandoned) const;

private:
    std::shared_ptr<const ToolBridge> bridge_;
};

}  // namespace velmora
