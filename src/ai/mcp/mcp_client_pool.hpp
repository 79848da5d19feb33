// The live connections to the configured MCP servers: at most one runtime per
// server row, kept in line with the table on demand (once after start-up in
// "mcp-sync", after each change of the rows, and per server on reconnect).
// A runtime follows its session: when the server goes away it shows as
// disconnected with the reason, and its tools' next call reconnects it.
// The map's lock is never held across a connect; a replaced or removed
// runtime is dropped under it, which only starts the end of its session.
// The catalogue reads the connected runtimes in `sort` order (stable).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/mcp/mcp_command_resolver.hpp"
#include "ai/mcp/mcp_server_runtime.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/base_app.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/keyed_lock.hpp"
#include "base/sync.hpp"
#include "core/standing_notices.hpp"

namespace velmora {

struct McpRuntimeStatus {
    bool connected = false;
    std::int32_t tool_count = 0;
    std::optional<std::string> last_error;
};

class ToolConflictManager;
class ChatSessionCacheManager;

class McpClientPool : public McpToolSource {
public:
    using Model = entity::ai_mcp_server::Model;
    using ToolSnapshot = entity::ai_mcp_server::McpToolSnapshot;
    using PromptSnapshot = entity::ai_mcp_server::McpPromptSnapshot;
    template <class T>
    using Task = boost::asio::awaitable<T>;
    // Looked up when the tools are collected: the gate and the session cache
    // sit above the pool; none when missing.
    using GateLookup = std::function<std::shared_ptr<const ToolConflictManager>()>;
    using SessionsLookup = std::function<std::shared_ptr<const ChatSessionCacheManager>()>;

    McpClientPool(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver,
                  GateLookup conflict_manager = {}, SessionsLookup session_cache = {});
    std::string_view name() const override { return "McpClientPool"; }
    bool is_core() const override { return false; }
    // Spawns "mcp-sync" and returns without waiting for any server.
    Task<void> start() override;
    Task<void> on_exit() override;

    // Runtimes for the enabled rows: a row unchanged since its server was
    // started keeps it, the new and changed ones start side by side, and
    // those of rows gone or disabled are dropped. Returns once the server of
    // `awaited` (every enabled server when none) is connected or failed; the
    // others go on. The starts are `by`'s. Never fails.
    Task<void> sync_from_db(std::optional<std::string> awaited = std::nullopt, McpStarter by = McpStarter::User) const;
    // Starts or replaces the row's runtime, or removes it for a disabled row; never fails.
    Task<void> start_server(Model row, McpStarter by) const;
    void stop_server(const std::string& id) const;
    // Restarts one server from its stored row; throws when it does not connect.
    Task<void> reconnect(std::string id, McpStarter by) const;
    // The server's tool of this name on a live session: as it is, after a
    // start under way, or after one reconnect (the model's). Throws why there is none.
    Task<std::shared_ptr<const McpPeerTool>> revive(std::string id, std::string tool) const;

    McpRuntimeStatus runtime_status(const std::string& id) const;

    // ---- the catalogue of the connected servers

    std::vector<ToolSnapshot> list_tools() const;
    std::vector<PromptSnapshot> list_prompts() const;
    // One server's tools; throws its last error, or "MCP server is not connected".
    std::vector<ToolSnapshot> list_snapshots(const std::string& id) const;
    // Throws "MCP server is not connected: {}" or "MCP prompt not found: {}/{}".
    PromptSnapshot find_prompt(const std::string& id, const std::string& name) const;
    // prompts/get within the server's tool time-out; throws
    // "MCP server is not connected: {}" or "get prompt failed: {}/{}: {}".
    Task<nlohmann::json> get_prompt(std::string id, std::string name, std::optional<nlohmann::json> arguments) const;
    // One agent tool per distinct name; an earlier server keeps a name.
    std::vector<kiln_agent::DynamicTool> collect_kiln_tools() const override;

private:
    using RuntimeRef = std::shared_ptr<const McpServerRuntime>;
    struct Claim {
        std::uint64_t gen = 0;
        CancelToken settled;
    };
    // The slot of the row, owned by a new start from now on.
    Claim claim(const Model& row) const;
    Task<void> run_start(Model row, Claim claimed, McpStarter by) const;
    // The slot shows the runtime lost once its session ends by itself.
    void watch(const std::string& id, std::uint64_t gen, const McpServerRuntime& rt) const;
    // The connected runtimes by `sort`, stable; call under the read lock.
    std::vector<RuntimeRef> connected_sorted() const;

    struct Slot {
        Model row;       // what the runtime is, or is being, started from
        RuntimeRef rt;   // none until the first start is through
        std::uint64_t gen = 0;
        CancelToken settled;  // fired when the slot's start is through
    };
    struct Runtimes {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, Slot> map;
        std::uint64_t next_gen = 0;
    };

    std::shared_ptr<AiMcpServerDao> dao_;
    std::shared_ptr<const McpCommandResolver> resolver_;
    GateLookup conflict_manager_;
    SessionsLookup session_cache_;
    std::shared_ptr<Runtimes> runtimes_ = std::make_shared<Runtimes>();
    std::shared_ptr<StandingNotices> notices_ = std::make_shared<StandingNotices>();
    // Per server: the reconnects of calls that found it gone, one at a time.
    KeyedLocks revivals_;
};

}  // namespace velmora
