/*
 * Maps a chat id to its own folder and creates or removes that folder on disk. Both operations
 * take the path from chat_dir and hold the same per-chat lock, while the file system calls run
 * through the blocking helper. A chat has to be marked as deleting in the session cache before
 * remove_chat is called, otherwise a request could create the folder again afterwards.
 */
#include "ai/session/chat_file_store.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "ai/session/chat_session_cache_manager.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

ChatFileStore::ChatFileStore(std::shared_ptr<const ChatSessionCacheManager> sessions) : sessions_(std::move(sessions)) {}

std::filesystem::path ChatFileStore::root() {
    return data_dir::from_env() / "chat";
}

std::filesystem::path ChatFileStore::chat_dir(std::string_view chat_id) {
    // An empty id joined to the root would name the root itself, and removing that would take the
    // folders of all chats.
    if (utf8_util::trim(chat_id).empty()) throw Error("chat_id is empty");
    // The id names one folder right under the root, never a path.
    if (chat_id == "." || chat_id == ".." || chat_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        throw Error("chat_id is not a single folder name");
    }
    return root() / std::filesystem::path(std::string(chat_id));
}

boost::asio::awaitable<std::filesystem::path> ChatFileStore::ensure_dir(std::string chat_id, std::string sub) const {
    auto dir = chat_dir(chat_id) / sub;
    // Checked under the chat's lock, which the removal takes after the chat
    // is marked: a folder made for a deleted chat would outlive it.
    auto guard = co_await folders_.lock(chat_id);
    if (sessions_->is_deleting(chat_id)) throw Error(fmt::format("chat {} was deleted", chat_id));
    // The guard lives across this await, so a removal of the same chat waits until the folder is
    // complete. A folder that already exists is not an error.
    co_await runtime::blocking_void([&] {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) throw Error(fmt::format("create {}", dir.string()), std::system_error(ec));
    });
    co_return dir;
}

boost::asio::awaitable<std::filesystem::path> ChatFileStore::ensure_dir_for_req(std::string req_id,
                                                                              std::string sub) const {
    auto chat = sessions_->chat_id(req_id);
    if (!chat) throw Error(fmt::format("chat not found for req_id {}", req_id));
    co_return co_await ensure_dir(std::move(*chat), std::move(sub));
}

boost::asio::awaitable<void> ChatFileStore::remove_chat(std::string chat_id) const {
    auto dir = chat_dir(chat_id);
    auto guard = co_await folders_.lock(chat_id);
    co_await runtime::blocking_void([&] {
        std::error_code ec;
        // Looks at the entry itself rather than a link's target, so a dangling link still counts
        // as present and is removed.
        if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
        std::filesystem::remove_all(dir, ec);
        if (ec) throw Error(fmt::format("remove {}", dir.string()), std::system_error(ec));
    });
}

VELMORA_COMPONENT(ChatFileStore, 200, [](AppRegistry& app) {
    return std::make_shared<ChatFileStore>(app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
