// "device_profile_update": after the user's approval, replaces the long-term
// profile text of one registered device, or of the host machine ("000000"),
// and tells every connected window that the device list changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class DeviceService;
class ToolConflictManager;
class ToolManager;
class WsManager;

struct ToolDeviceProfileUpdateArgs {
    std::string device_id;
    std::string profile;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolDeviceProfileUpdate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "device_profile_update";
    static constexpr std::int16_t kId = 46;
    static constexpr std::size_t kMaxChars = 4000;
    using Args = ToolDeviceProfileUpdateArgs;

    ToolDeviceProfileUpdate(std::shared_ptr<WsManager> ws, std::shared_ptr<ToolManager> manager,
                            std::shared_ptr<const DeviceService> devices, std::shared_ptr<const ToolConflictManager> gate)
        : ws_(std::move(ws)), manager_(std::move(manager)), devices_(std::move(devices)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolDeviceProfileUpdate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const DeviceService> devices_;
    std::shared_ptr<const ToolConflictManager> gate_;
};

}  // namespace velmora
