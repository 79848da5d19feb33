// The one sink of agent events: each event of a run becomes one chat item,
// goes to the chat's room, waits in the chat's item cache and, for the kinds
// that make the history, is written to the table in the background. Also the
// write-back of a finished run's conversation into the chat's memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

class WsManager;
class AiChatItemService;
class AiChatMemoryService;
class FlowAgentSkill;
class ChatSessionCacheManager;
namespace dao_unit {
struct Step;
}

class AgentService : public BaseApp {
public:
    AgentService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiChatItemService> items,
                 std::shared_ptr<AiChatMemoryService> memory, std::shared_ptr<ChatSessionCacheManager> sessions,
                 std::shared_ptr<const FlowAgentSkill> skill = nullptr)
        : ws_(std::move(ws)),
          items_(std::move(items)),
          memory_(std::move(memory)),
          sessions_(std::move(sessions)),
          skill_(std::move(skill)) {}
    std::string_view name() const override { return "AgentService"; }

    // Drops the event of a request without a session (but the tool-call end
    // and the images of a task that outlived its round), and every event but
    // Cancel and Done of a cancelled one; stamps the parent request; sends,
    // caches (not the background-shell kinds) and, for the stored kinds,
    // writes the row in the background unless the chat is being deleted.
    // A round whose gate is still shut has its events held until it opens.
    // Must run inside the runtime.
    void handler_agent_event(RespEventAgent event, std::string chat_id, std::optional<std::string> item_id = {},
                             std::optional<std::string> pid = {}, std::optional<std::int64_t> timestamp = {}) const;
    // The same for an event whose row the caller writes in a unit of its own
    // (a round's opening, with the round's other first rows): sent and cached
    // as any, its row given back instead of written in the background. None
    // when the event was dropped, is not stored, or waits behind a shut gate
    // (then it is written as any once the gate opens).
    std::optional<AiChatItemDao::TextRow> handler_agent_event_row(RespEventAgent event, std::string chat_id,
                                                                  std::optional<std::string> item_id) const;

    // The run's conversation as the chat's memory: one turn per remembered
    // turn plus the run's own, synthetic messages and images stripped; then
    // the chat's transient cached items are cleared, even after a failed write.
    // The error when the memory, or an item of the chat written since the
    // last save, could not be stored.
    boost::asio::awaitable<std::optional<std::string>> save_run_memory(std::string req_id) const;
    // The same with a write of the caller's, which records its own outcome:
    // it goes in the memory's transaction under a savepoint of its own, or
    // alone when no memory is written.
    boost::asio::awaitable<std::optional<std::string>> save_run_memory(std::string req_id, dao_unit::Step along) const;

    // Cancels the skill extraction of that task id; 40062 when none runs.
    void cancel_generate_skill(const std::string& task_id) const;

private:
    std::optional<AiChatItemDao::TextRow> handle(RespEventAgent event, std::string chat_id,
                                                 std::optional<std::string> item_id, std::optional<std::string> pid,
                                                 std::optional<std::int64_t> timestamp, bool keep_row) const;
    // An event's item to the room, the cache and, for the stored kinds, the
    // table; with `keep_row` the row to store is given back instead.
    std::optional<AiChatItemDao::TextRow> deliver(std::string chat_id, entity::ai_chat_item::Model item,
                                                  std::string context, bool broadcast_only, bool keep_row) const;
    boost::asio::awaitable<std::optional<std::string>> save_memory(std::string req_id,
                                                                   std::optional<dao_unit::Step> along) const;
    boost::asio::awaitable<void> write_alone(std::optional<dao_unit::Step> along) const;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<AiChatItemService> items_;
    std::shared_ptr<AiChatMemoryService> memory_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
    std::shared_ptr<const FlowAgentSkill> skill_;
};

}  // namespace velmora
