#include "ai/tools/tool_manager.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <spdlog/spdlog.h>
#include <vector>

#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

KeyedLocks create_path_locks() { return KeyedLocks(); }

struct ToolManager::State {
    CancelledProbe cancelled;
    mutable std::shared_mutex tools_mutex;  // never held across a wait
    ToolList tools;
    std::mutex cancels_mutex;
    std::vector<RequestCancel> cancels;
    KeyedLocks path_locks = create_path_locks();
};

ToolManager::ToolManager(CancelledProbe cancelled) : state_(std::make_shared<State>()) {
    state_->cancelled = std::move(cancelled);
}

void ToolManager::register_tool(ToolRef tool) {
    if (!tool) return;
    if (!tool->platform_supported()) {
        spdlog::info("[ai] 当前平台不支持该工具, 跳过注册 tool={}", tool->wire_name());
        return;
    }
    std::unique_lock lock(state_->tools_mutex);
    state_->tools.push_back(std::move(tool));
}

ToolList ToolManager::tools() const {
    std::shared_lock lock(state_->tools_mutex);
    return state_->tools;
}

void ToolManager::on_start(const std::string& req_id) const {
    std::shared_lock lock(state_->tools_mutex);
    for (const auto& t : state_->tools) t->on_start(req_id);
}

void ToolManager::on_stop(const std::string& req_id) const {
    {
        std::shared_lock lock(state_->tools_mutex);
        for (const auto& t : state_->tools) t->on_stop(req_id);
    }
    if (!state_->cancelled || !state_->cancelled(req_id)) return;
    std::vector<RequestCancel> cancels;
    {
        std::lock_guard lock(state_->cancels_mutex);
        cancels = state_->cancels;
    }
    for (const auto& c : cancels) c(req_id);
}

void ToolManager::add_request_cancel(RequestCancel cancel) {
    std::lock_guard lock(state_->cancels_mutex);
    state_->cancels.push_back(std::move(cancel));
}

std::string ToolManager::local_path_key(const std::filesystem::path& path) {
    std::string key = utf8_util::to_lossy(path.native());
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

boost::asio::awaitable<KeyedLocks::Guard> ToolManager::lock_path(std::string key) const {
    return state_->path_locks.lock(std::move(key));
}

std::size_t ToolManager::path_lock_count() const { return state_->path_locks.size(); }

VELMORA_COMPONENT(ToolManager, 200, [](AppRegistry& app) {
    std::shared_ptr<const ChatSessionCacheManager> sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<ToolManager>([sessions](const std::string& req_id) {
        auto entry = sessions->get(req_id);
        return entry && entry->cancel_token.is_cancelled();
    });
});

}  // namespace velmora
