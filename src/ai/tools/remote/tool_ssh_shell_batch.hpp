// "ssh_shell_exec_batch": one non-interactive command on up to 50 registered
// devices over SSH after one approval for the whole batch. Each device keeps
// its login open in the request's client pool and runs the command on a
// channel of its own, streaming its output live; every device answers one row.
#pragma once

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
class ClientSessionFactory;
class ConfigSshService;
class DeviceService;
class ToolCallChunkPush;
class ToolConflictManager;
class ToolManager;

struct ToolSshShellBatchArgs {
    std::vector<std::string> device_ids;
    std::string command;
    std::optional<std::string> title;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolSshShellBatch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "ssh_shell_exec_batch";
    static constexpr std::int16_t kId = 21;
    static constexpr std::size_t kConcurrency = 8;
    using Args = ToolSshShellBatchArgs;

    struct Parts {
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<DeviceService> devices;
        std::shared_ptr<ConfigSshService> configs;
        std::shared_ptr<const ToolCallDonePush> done;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const ToolConflictManager> gate;
        std::shared_ptr<const AgentRemoteClientPool> pool;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
        std::shared_ptr<ClientSessionFactory> factory;
        // The command's time limit; tests lower it.
        std::chrono::seconds exec_timeout = std::chrono::seconds(300);
    };

    explicit ToolSshShellBatch(Parts parts) : p_(std::move(parts)) {}

    std::string_view name() const override { return "ToolSshShellBatch"; }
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
