// The per-chat folders under the data directory: "chat/{chat_id}" with its
// sub-folders "images", "texts", "outputs" and "scripts".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"

namespace velmora {

class ChatSessionCacheManager;

class ChatFileStore : public BaseApp {
public:
    static constexpr std::string_view kImages = "images";
    static constexpr std::string_view kTexts = "texts";
    static constexpr std::string_view kOutputs = "outputs";
    static constexpr std::string_view kScripts = "scripts";

    explicit ChatFileStore(std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "ChatFileStore"; }

    // "chat" under VELMORA_DATA_DIR; throws "VELMORA_DATA_DIR not set".
    static std::filesystem::path root();
    // The chat's folder, without touching the disk. Throws "chat_id is empty"
    // for a blank id and refuses an id that is not one plain path component.
    static std::filesystem::path chat_dir(std::string_view chat_id);

    // The sub-folder, created with its parents ("create {}" on failure);
    // "chat {} was deleted" while the chat is marked deleted.
    boost::asio::awaitable<std::filesystem::path> ensure_dir(std::string chat_id, std::string sub) const;
    // The same for the chat of a running request; "chat not found for req_id {}".
    boost::asio::awaitable<std::filesystem::path> ensure_dir_for_req(std::string req_id, std::string sub) const;
    // Removes the chat's folder and everything in it; a missing folder is no
    // error ("remove {}" on failure).
    boost::asio::awaitable<void> remove_chat(std::string chat_id) const;

private:
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    KeyedLocks folders_;
};

}  // namespace velmora
