#include "ai/mcp/mcp_client_pool.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <vector>

#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;

McpClientPool::McpClientPool(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver)
    : dao_(std::move(dao)), resolver_(std::move(resolver)) {}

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

VELMORA_COMPONENT(McpClientPool, 200, [](AppRegistry& app) {
    return std::make_shared<McpClientPool>(app.require<AiMcpServerDao>(), app.require<McpCommandResolver>());
});

}  // namespace velmora
