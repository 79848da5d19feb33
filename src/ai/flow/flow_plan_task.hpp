// Scheduled plan tasks: a pass every 30 seconds starts each due task as a
// chat of its own, recorded as a run row; a run can also be asked for at
// once, and its chat cancelled while it lasts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "core/entity/ai_chat.hpp"
#include "core/entity/ai_plan_run.hpp"
#include "core/entity/ai_plan_task.hpp"

namespace velmora {

class AgentChat;
class WsManager;
class AiPlanTaskDao;
class AiChatService;
class AiPlanRunService;
class AiPlanTaskService;
class AiChatItemService;
class RoundGate;
namespace dao_unit {
struct Step;
}

// Tasks with a run in progress.
using PlanRunningMap = dao::ShardedMap<bool>;
// Plan-run id to the chat request id of its running chat.
using PlanRunReqMap = dao::ShardedMap<std::string>;
std::shared_ptr<PlanRunningMap> create_running_map();
std::shared_ptr<PlanRunReqMap> create_run_req_map();

class FlowPlanTask : public BaseApp {
public:
    static constexpr std::chrono::seconds kTick{30};
    static constexpr std::size_t kSummaryChars = 200;

    struct Parts {
        std::shared_ptr<const AgentChat> chat;
        std::shared_ptr<WsManager> ws;
        std::shared_ptr<AiPlanTaskDao> tasks;
        std::shared_ptr<const AiChatService> chats;
        std::shared_ptr<const AiPlanRunService> runs;
        std::shared_ptr<const AiPlanTaskService> task_service;
        std::shared_ptr<const AiChatItemService> items;
        std::shared_ptr<PlanRunningMap> running;
        std::shared_ptr<PlanRunReqMap> run_reqs;
    };

    explicit FlowPlanTask(Parts parts) : p_(std::move(parts)) {}
    std::string_view name() const override { return "FlowPlanTask"; }
    // Spawns the tick loop; returns at once.
    boost::asio::awaitable<void> start() override;

    // One pass at `now_ms`: every due task's run spawned, none awaited.
    boost::asio::awaitable<void> tick(std::int64_t now_ms) const;
    // The ids of the tasks due at `now_ms`, in the table's order.
    boost::asio::awaitable<std::vector<std::string>> due_ids(std::int64_t now_ms) const;
    // One run guarded by the running set ("task is already running"); the closed run row.
    boost::asio::awaitable<entity::ai_plan_run::Model> run_task(std::string task_id) const;
    // The run without the guard; a chat that ended with an error is a row of status 3.
    boost::asio::awaitable<entity::ai_plan_run::Model> do_run(std::string task_id) const;
    // Cancels the run's chat while it lasts; any other id is no error.
    void cancel_run(const std::string& run_id) const;
    void emit_changed(const std::string& task_id) const;

    static std::string build_message(const entity::ai_plan_task::Model& task);
    // The newest finished answer segment, trimmed, its first 200 characters.
    boost::asio::awaitable<std::optional<std::string>> resolve_summary(std::string chat_id) const;

private:
    // How the closing write that went with the chat's memory ended.
    struct Closed {
        bool written = false;
        std::exception_ptr error;
        std::shared_ptr<entity::ai_plan_run::Model> stored = std::make_shared<entity::ai_plan_run::Model>();
    };
    // The run's row as its chat ended with `failure` (none: without error).
    boost::asio::awaitable<entity::ai_plan_run::Model> close_row(entity::ai_plan_run::Model run,
                                                                 std::optional<std::string> failure) const;
    // The closed row's update for the chat's last memory write, which reports to `closed`.
    boost::asio::awaitable<std::optional<dao_unit::Step>> closing_write(entity::ai_plan_run::Model run,
                                                                        std::shared_ptr<Closed> closed,
                                                                        std::exception_ptr error) const;
    // Commits the run's start unit, announces the chat and the run, and settles `gate` with the outcome.
    boost::asio::awaitable<void> store_start(std::vector<dao_unit::Step> steps, entity::ai_chat::Model chat,
                                             std::string task_id, std::shared_ptr<RoundGate> gate) const;
    static boost::asio::awaitable<void> loop(FlowPlanTask self);
    void spawn_run(std::string task_id) const;

    Parts p_;
};

}  // namespace velmora
