// The live connections to the configured MCP servers: at most one runtime per
// server row, kept in line with the table on demand (once after start-up in
// "mcp-sync", after each change of the rows, and per server on reconnect).
// The map's lock is never held across a connect; a replaced or removed
// runtime is dropped under it, which only starts the end of its session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ai/mcp/mcp_command_resolver.hpp"
#include "ai/mcp/mcp_server_runtime.hpp"
#include "base/base_app.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"

namespace velmora {

struct McpRuntimeStatus {
    bool connected = false;
    std::int32_t tool_count = 0;
    std::optional<std::string> last_error;
};

class McpClientPool : public BaseApp {
public:
    using Model = entity::ai_mcp_server::Model;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    McpClientPool(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver);
    std::string_view name() const override { return "McpClientPool"; }
    bool is_core() const override { return false; }
    // Spawns "mcp-sync" and returns without waiting for any server.
    Task<void> start() override;
    Task<void> on_exit() override;

    // Runtimes for the enabled rows, started one after another; never fails.
    Task<void> sync_from_db() const;
    // Starts or replaces the row's runtime, or removes it for a disabled row; never fails.
    Task<void> start_server(Model row) const;
    void stop_server(const std::string& id) const;
    // Restarts one server from its stored row; throws when it does not connect.
    Task<void> reconnect(std::string id) const;

    McpRuntimeStatus runtime_status(const std::string& id) const;

private:
    struct Runtimes {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, std::shared_ptr<const McpServerRuntime>> map;
    };

    std::shared_ptr<AiMcpServerDao> dao_;
    std::shared_ptr<const McpCommandResolver> resolver_;
    std::shared_ptr<Runtimes> runtimes_ = std::make_shared<Runtimes>();
};

}  // namespace velmora
