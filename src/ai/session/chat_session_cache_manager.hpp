// The registry of running assistant requests, by request id, with the last
// measured context size of each chat and the marks of deleted chats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/hook/context_hooks.hpp"
#include "ai/session/chat_session_cache_entry.hpp"
#include "base/base_app.hpp"

namespace velmora {

class DerivedStore;
namespace dao_unit {
struct Step;
}

// A claim on a chat by something that may still write for it: a running
// request, a background job. A deleted chat keeps its mark while any claim
// on it is held, so that a late write finds it; copies share one claim.
class ChatHold {
public:
    ChatHold() = default;
    // Whether the chat is deleted or being deleted; never for no claim.
    bool chat_deleted() const;

private:
    friend class ChatSessionCacheManager;
    struct Claim;
    explicit ChatHold(std::shared_ptr<Claim> claim) : claim_(std::move(claim)) {}
    std::shared_ptr<Claim> claim_;
};

// `step`, a write for the chat, left out with its cache change when the chat
// is found deleted as it runs: inside its transaction, under the table locks
// the chat's deletion takes too, so it either lands before the deletion and
// goes with it, or after and finds the mark, which `hold` keeps meanwhile.
dao_unit::Step unless_deleted(ChatHold hold, dao_unit::Step step);

class ChatSessionCacheManager : public BaseApp, public SessionContextSource {
public:
    using EntryPtr = std::shared_ptr<ChatSessionCacheEntry>;

    // The material lists come from `derived`; without one, from a store of its own.
    explicit ChatSessionCacheManager(std::shared_ptr<const DerivedStore> derived = nullptr);
    std::string_view name() const override { return "ChatSessionCacheManager"; }

    // An entry already under the id is discarded (its tokens are not cancelled).
    // A registered request holds its chat until it is removed.
    void insert(std::string req_id, EntryPtr entry);
    void remove(const std::string& req_id);
    // The entry; holding it keeps it alive, not registered.
    EntryPtr get(const std::string& req_id) const;

    std::optional<std::string> chat_id(const std::string& req_id) const override;
    // The request's gate while it is shut; none once open, or without one.
    std::shared_ptr<RoundGate> shut_gate(const std::string& req_id) const;
    // The chat's running round: the first request met that is not nested
    // (which one of several is not defined). Sub-agents never count.
    std::optional<std::string> get_req_id_by_chat_id(const std::string& chat_id) const;
    // Every running request of the chat, nested runs included.
    std::vector<std::string> req_ids_by_chat_id(const std::string& chat_id) const;
    // Every running request, shard by shard.
    std::vector<std::string> req_ids() const;
    std::size_t size() const;

    // True from the start of the chat's deletion until it has finished and
    // the last claim on the chat is let go.
    bool is_deleting(const std::string& chat_id) const;
    ChatHold hold(const std::string& chat_id) const;
    void mark_deleting(const std::string& chat_id);
    // The deletion is done: the mark goes with the chat's last claim, at once
    // when none is held.
    void finish_deleting(const std::string& chat_id);
    // A deletion that failed: the chat is no longer taken for deleted.
    void unmark_deleting(const std::string& chat_id);

    // Cancels every tool token of the request, then its run token. Throws
    // "unknown req_id: {}".
    void cancel(const std::string& req_id) const;

    // 3 for a request that is not running.
    std::uint8_t confirm_mode(const std::string& req_id) const;
    std::optional<ConfirmModeWatch::Receiver> watch_confirm_mode(const std::string& req_id) const;
    // The requests of the chat whose mode changed (their receivers woken).
    std::vector<std::string> set_confirm_mode(const std::string& chat_id, ConfirmMode mode) const;

    std::string summary(const std::string& req_id) const;
    void set_summary(const std::string& req_id, std::string text) const;
    std::vector<entity::ai_chat_memory::MemoryTurn> turns(const std::string& req_id) const;
    void set_turns(const std::string& req_id, std::vector<entity::ai_chat_memory::MemoryTurn> turns) const;
    std::optional<entity::ai_chat_memory::ChatScene> scene(const std::string& req_id) const;
    void set_scene(const std::string& req_id, entity::ai_chat_memory::ChatScene scene) const;
    std::optional<std::string> todo_snapshot(const std::string& req_id) const override;
    void set_todo_snapshot(const std::string& req_id, std::string text) const;
    std::optional<std::string> parent_req_id(const std::string& req_id) const;
    std::vector<std::pair<std::string, std::string>> agents_docs(const std::string& req_id) const override;
    void add_agents_doc(const std::string& req_id, std::string path, std::string text) const;
    std::vector<std::string> changed_paths(const std::string& req_id) const override;
    void add_changed_path(const std::string& req_id, std::string path) const;
    void set_addon_messages(const std::string& req_id, std::vector<kiln_core::Message> messages) const;
    // The chat's saved materials as the block the model reads.
    std::optional<std::string> render_materials(const std::string& chat_id) const override;

    void set_tool_id(const std::string& req_id, const std::string& call_id, std::string tool_id) const;
    std::optional<std::string> get_tool_id(const std::string& req_id, const std::string& call_id) const;
    // The call's item id, made once per call. Throws "unknown req_id: {}".
    std::string ensure_tool_item_id(const std::string& req_id, const std::string& call_id) const;
    std::optional<std::string> get_tool_item_id(const std::string& req_id, const std::string& call_id) const;
    std::optional<std::string> remove_tool_item_id(const std::string& req_id, const std::string& call_id) const;
    // True the first time for a call. Throws "unknown req_id: {}".
    bool mark_tool_done(const std::string& req_id, const std::string& call_id) const;

    // A fresh token for the call; one already there is replaced uncancelled.
    // Throws "unknown req_id: {}".
    void insert_tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id) const;
    std::optional<CancellationToken> get_tool_cancel(const std::string& req_id, const std::string& run_id,
                                                     const std::string& call_id) const;
    // Throws "unknown req_id: {}", "unknown run_id: {}" or "unknown call_id: {}".
    void remove_tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id) const;
    // Throws "unknown tool cancel: req_id={} run_id={} call_id={}".
    void cancel_tool(const std::string& req_id, const std::string& run_id, const std::string& call_id) const;

    void record_context_tokens(const std::string& req_id, std::uint64_t count) const;
    std::uint64_t context_tokens(const std::string& chat_id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<const DerivedStore> derived_;
};

}  // namespace velmora
