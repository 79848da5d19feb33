// "telnet_shell_exec_batch": one command text (each line a command) on up to
// 50 registered Telnet devices after one approval for the whole batch. Each
// device runs its lines in order on the request's pooled Telnet login,
// streaming its output live; every device answers one row, never an exit code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AgentRemoteClientPool;
class ChatSessionCacheManager;
class DeviceService;
class ToolCallChunkPush;
class ToolConflictManager;
class ToolManager;

struct ToolTelnetShellBatchArgs {
    std::vector<std::string> device_ids;
    std::string command;
    std::optional<std::string> title;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolTelnetShellBatch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "telnet_shell_exec_batch";
    static constexpr std::int16_t kId = 58;
    static constexpr std::size_t kConcurrency = 4;
    static constexpr std::string_view kNoOutput = "command completed, the device produced no output";
    using Args = ToolTelnetShellBatchArgs;

    struct Parts {
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<DeviceService> devices;
        std::shared_ptr<const ToolCallDonePush> done;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const ToolConflictManager> gate;
        std::shared_ptr<const AgentRemoteClientPool> pool;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
        // The whole command text's time limit; tests lower it.
        std::chrono::seconds exec_timeout = std::chrono::seconds(300);
    };

    explicit ToolTelnetShellBatch(Parts parts) : p_(std::move(parts)) {}

    std::string_view name() const override { return "ToolTelnetShellBatch"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    Parts p_;
};

}  // namespace velmora
