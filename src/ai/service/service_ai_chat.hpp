// Entity service of table `ai_chat`: the assistant's chats, their titles and
// list order, the chat-changed (90) and chat-deleted (91) events, and the two
// operations that reach across a whole chat: deletion and rewind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/dao/dao_ai_chat.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/keyed_lock.hpp"
#include "base/service/service_base.hpp"
#include "core/model/ws/resp_event.hpp"

namespace velmora {

class WsManager;
class ChatFileStore;
class AiChatItemService;
class AiChatMemoryService;
class AiChatMemorySnapshotService;
class AiFileChangeService;
class AiChat2ProjectService;
class ChatSessionCacheManager;

// What else a chat holds while it lives (wake sources, background processes):
// each holder adds its release here, and deleting a chat calls them in order.
class ChatReleaseList {
public:
    using Release = std::function<void(const std::string& chat_id)>;
    static void add(Release release);
    static void release_all(const std::string& chat_id);
};

class AiChatService : public BaseService<AiChatDao> {
public:
    static constexpr std::string_view kDefaultTitle = "new chat";
    static constexpr std::size_t kTitleUnits = 60;

    struct Parts {
        std::shared_ptr<WsManager> ws;
        std::shared_ptr<ChatFileStore> files;
        std::shared_ptr<AiChatItemService> items;
        std::shared_ptr<AiChatMemoryService> memory;
        std::shared_ptr<AiFileChangeService> file_changes;
        std::shared_ptr<AiChat2ProjectService> projects;
        std::shared_ptr<ChatSessionCacheManager> sessions;
        std::shared_ptr<AiChatMemorySnapshotService> snapshots;
    };
    AiChatService(std::shared_ptr<AiChatDao> dao, Parts parts) : BaseService(std::move(dao)), parts_(std::move(parts)) {}
    std::string_view name() const override { return "AiChatService"; }

    // Newest first.
    Task<std::vector<Row>> find_all() const override;
    // A new untitled user chat; the row passed in is not used. Event 90.
    Task<Row> insert(Model row) const override;
    Task<Row> update(Model row) const override;
    // The whole chat: its request cancelled, its rows in one unit, then its
    // folder; event 91. The number of chat rows deleted.
    Task<std::uint64_t> delete_by_id(std::string id) const override;

    // Moves the chat to the head of its list (40011 for an unknown chat).
    Task<void> touch(std::string id) const;
    // The touch as a step of a caller's unit: it holds the chat's lock until
    // the step is gone, and announces the change (90) once committed.
    Task<dao_unit::Step> touch_step(std::string id) const;
    // The title trimmed and cut to 60 units (40012 when blank, 40011 unknown).
    Task<void> rename_by_user(std::string id, std::string title) const;
    // The flow's title: only while the chat has the default title (else no
    // change), cut to 60 units (40011 for an unknown chat).
    Task<void> rename(std::string id, std::string title) const;
    std::vector<Model> list_by_type(std::uint8_t type) const;
    // True while a user chat (type 1) still has the default title.
    Task<bool> needs_title(std::string chat_id) const;
    // The text up to its 60th unit, then "..."; a unit is one character or
    // one whole "@[kind:value]" reference.
    static std::string generate_title(std::string_view text);
    void emit(const RespEventRowChange& event) const;
    // A titled chat of a background flow.
    Task<Model> start_task(std::string text, std::uint8_t type) const;
    // start_task in parts, for a flow that stores the chat with other rows:
    // the new row, and its announcement once it is stored.
    static Model task_chat(std::string_view text, std::uint8_t type);
    void announce_task_chat(const Model& row) const;

    // Back to before the item: memory from its snapshot (else cut before the
    // item's turn), the item and all later ones deleted. 40013 while the
    // chat runs, 40014 for an item not in the chat.
    Task<void> revert_from_item(std::string chat_id, std::string item_id) const;

private:
    // The row changed by `edit` under the chat's lock; no write when it
    // returns false (40011 for an unknown chat).
    Task<void> change(std::string id, std::function<bool(Model&)> edit) const;

    Parts parts_;
    KeyedLocks changing_;
};

}  // namespace velmora
