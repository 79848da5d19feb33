/*
 * Remembers allowed keys per chat in two levels: a sharded map finds the chat's set, and a lock on
 * that set guards its keys, so chats do not wait for each other there.
 */
#include "ai/approval/session_allow.hpp"

#include <spdlog/spdlog.h>

#include <shared_mutex>
#include <unordered_set>

#include "base/dao/sharded_map.hpp"

namespace velmora {

namespace {
struct ChatKeys {
    mutable std::shared_mutex mutex;
    std::unordered_set<std::string> keys;
};
}  // namespace

struct SessionAllowStore::State {
    dao::ShardedMap<std::shared_ptr<ChatKeys>> chats;
};

SessionAllowStore::SessionAllowStore() : state_(std::make_shared<State>()) {}

bool SessionAllowStore::is_allowed(const std::string& chat_id, const std::string& key) const {
    const auto keys = state_->chats.get(chat_id);
    // A chat that has remembered nothing has no set, and asking does not create one.
    if (!keys) return false;
    std::shared_lock lock((*keys)->mutex);
    return (*keys)->keys.contains(key);
}

void SessionAllowStore::remember(const std::string& chat_id, const std::string& key) {
    const auto keys = state_->chats.get_or_insert(chat_id, [] { return std::make_shared<ChatKeys>(); });
    {
        std::unique_lock lock(keys->mutex);
        // Remembering the same key twice leaves one entry.
        keys->keys.insert(key);
    }
    spdlog::info("[ai] 本会话内记住同前缀放行 chat_id={} key={}", chat_id, key);
}

}  // namespace velmora
