#include "ai/mcp/mcp_client_pool.hpp"
#include "base/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/mcp/wrap/tool_base_mcp_wrap.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using Json = nlohmann::json;

McpClientPool::McpClientPool(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver,
                             GateLookup conflict_manager, SessionsLookup session_cache)
    : dao_(std::move(dao)),
      resolver_(std::move(resolver)),
      conflict_manager_(std::move(conflict_manager)),
      session_cache_(std::move(session_cache)) {}

asio::awaitable<void> McpClientPool::start() {
    TaskGroup::global().spawn([](McpClientPool self) -> asio::awaitable<void> {
        // "mcp-sync": one pass; later ones come from the row changes.
        co_await self.sync_from_db();
    }(*this));
    co_return;
}

asio::awaitable<void> McpClientPool::on_exit() {
    {
        std::unique_lock lock(runtimes_->mu);
        runtimes_->map.clear();
    }
    co_return;
}

asio::awaitable<void> McpClientPool::sync_from_db() const {
    std::vector<AiMcpServerDao::Row> rows;
    std::optional<std::string> failure;
    try {
        rows = co_await dao_->find_all();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) {
        spdlog::warn("[mcp] MCP sync_from_db find_all failed: {}", *failure);
        co_return;
    }
    std::vector<Model> enabled;
    std::set<std::string> ids;
    for (const auto& row : rows) {
        Model copy = *row.read();
        if (!copy.enabled) continue;
        ids.insert(copy.id);
        enabled.push_back(std::move(copy));
    }
    {
        std::unique_lock lock(runtimes_->mu);
        std::erase_if(runtimes_->map, [&](const auto& entry) { return !ids.count(entry.first); });
    }
    for (auto& row : enabled) co_await start_server(std::move(row));
}

asio::awaitable<void> McpClientPool::start_server(Model row) const {
    if (!row.enabled) {
        stop_server(row.id);
        co_return;
    }
    std::optional<Model> resolved;
    std::string failure;
    try {
        resolved = co_await resolver_->resolve(row);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    std::shared_ptr<const McpServerRuntime> made;
    if (resolved) {
        made = std::make_shared<McpServerRuntime>(co_await McpServerRuntime::start(std::move(*resolved)));
    } else {
        spdlog::warn("[mcp] MCP server [{}] resolve launcher failed: {}", row.id, failure);
        made = std::make_shared<McpServerRuntime>(McpServerRuntime::disconnected(row, std::move(failure)));
    }
    {
        std::unique_lock lock(runtimes_->mu);
        auto key = made->server_id;
        runtimes_->map.insert_or_assign(std::move(key), std::move(made));
    }
}

void McpClientPool::stop_server(const std::string& id) const {
    std::unique_lock lock(runtimes_->mu);
    runtimes_->map.erase(id);
}

asio::awaitable<void> McpClientPool::reconnect(std::string id) const {
    auto found = co_await dao_->find_by_id(id);
    if (!found) throw to_error(ResultCode::McpServerNotFound);
    Model row = *found->read();
    if (!row.enabled) {
        stop_server(id);
        throw Error("MCP server is disabled");
    }
    co_await start_server(row);
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end()) throw Error("MCP server runtime is missing");
    if (it->second->connected) co_return;
    throw Error(it->second->last_error.value_or("MCP server is not connected"));
}

McpRuntimeStatus McpClientPool::runtime_status(const std::string& id) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end()) return {};
    const auto& rt = *it->second;
    return {rt.connected, static_cast<std::int32_t>(rt.tool_snapshots.size()), rt.last_error};
}

std::vector<McpClientPool::RuntimeRef> McpClientPool::connected_sorted() const {
    std::vector<RuntimeRef> out;
    for (const auto& [id, rt] : runtimes_->map) {
        if (rt->connected) out.push_back(rt);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->sort < b->sort; });
    return out;
}

std::vector<McpClientPool::ToolSnapshot> McpClientPool::list_tools() const {
    std::shared_lock lock(runtimes_->mu);
    std::vector<ToolSnapshot> out;
    for (const auto& rt : connected_sorted()) out.insert(out.end(), rt->tool_snapshots.begin(), rt->tool_snapshots.end());
    return out;
}

std::vector<McpClientPool::PromptSnapshot> McpClientPool::list_prompts() const {
    std::shared_lock lock(runtimes_->mu);
    std::vector<PromptSnapshot> out;
    for (const auto& rt : connected_sorted()) {
        out.insert(out.end(), rt->prompt_snapshots.begin(), rt->prompt_snapshots.end());
    }
    return out;
}

std::vector<McpClientPool::ToolSnapshot> McpClientPool::list_snapshots(const std::string& id) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end()) throw Error("MCP server is not connected");
    if (it->second->connected) return it->second->tool_snapshots;
    throw Error(it->second->last_error.value_or("MCP server is not connected"));
}

McpClientPool::PromptSnapshot McpClientPool::find_prompt(const std::string& id, const std::string& name) const {
    std::shared_lock lock(runtimes_->mu);
    auto it = runtimes_->map.find(id);
    if (it == runtimes_->map.end()) throw Error("MCP server is not connected: " + id);
    for (const auto& p : it->second->prompt_snapshots) {
        if (p.name == name) return p;
    }
    throw Error(fmt::format("MCP prompt not found: {}/{}", id, name));
}

asio::awaitable<Json> McpClientPool::get_prompt(std::string id, std::string name, std::optional<Json> arguments) const {
    std::optional<mcp::McpClient> peer;
    std::chrono::seconds limit = McpServerRuntime::kDefaultToolTimeout;
    {
        std::shared_lock lock(runtimes_->mu);
        auto it = runtimes_->map.find(id);
        if (it != runtimes_->map.end()) {
            peer = it->second->peer();
            limit = it->second->call_timeout;
        }
    }
    if (!peer) throw Error("MCP server is not connected: " + id);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto request = mcp::answered(peer->get_prompt(name, std::move(arguments)));
    auto done = co_await (std::move(request) || timer.async_wait(asio::use_awaitable));
    if (done.index() == 1) throw Error(fmt::format("get prompt failed: {}/{}: timed out after {}s", id, name, limit.count()));
    auto& reply = std::get<0>(done);
    if (reply.error) throw Error(fmt::format("get prompt failed: {}/{}: {}", id, name, *reply.error));
    const auto messages = reply.result.is_object() ? reply.result.find("messages") : reply.result.end();
    if (!reply.result.is_object() || messages == reply.result.end() || !messages->is_array()) {
        throw Error(fmt::format("get prompt failed: {}/{}: the answer is not a prompt result", id, name));
    }
    co_return std::move(reply.result);
}

std::vector<kiln_agent::DynamicTool> McpClientPool::collect_kiln_tools() const {
    // Missing ones fail each call with their own text (the wrapper's).
    auto gate = conflict_manager_ ? conflict_manager_() : nullptr;
    auto sessions = session_cache_ ? session_cache_() : nullptr;
    std::vector<kiln_agent::DynamicTool> out;
    std::set<std::string> taken;
    std::shared_lock lock(runtimes_->mu);
    for (const auto& rt : connected_sorted()) {
        for (const auto& tool : rt->peer_tools) {
            auto name = tool->name();
            if (!taken.insert(name).second) {
                spdlog::warn("[mcp] MCP tool name conflict, keep earlier: {} (server={})", name, rt->server_id);
                continue;
            }
            out.push_back(ToolBaseMcpWrap(tool, gate, sessions).as_kiln_tool());
        }
    }
    return out;
}

VELMORA_COMPONENT(McpClientPool, 200, [](AppRegistry& app) {
    auto* reg = &app;
    return std::make_shared<McpClientPool>(
        app.require<AiMcpServerDao>(), app.require<McpCommandResolver>(),
        [reg] { return std::shared_ptr<const ToolConflictManager>(reg->get<ToolConflictManager>()); },
        [reg] { return std::shared_ptr<const ChatSessionCacheManager>(reg->get<ChatSessionCacheManager>()); });
});
// The agents, the tool bridge and the context report find the pool as their tool source.
VELMORA_INSTALLER(McpToolSource, [](AppRegistry& app) { return std::shared_ptr<McpToolSource>(app.require<McpClientPool>()); });

}  // namespace velmora
