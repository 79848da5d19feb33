#include "ai/flow/flow_plan_task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/chat/agent_chat.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_plan_run.hpp"
#include "ai/service/service_ai_plan_task.hpp"
#include "ai/session/round_gate.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/chat_records.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::uint8_t kPlanChat = 4;
constexpr std::int16_t kPlanOrigin = 3;
constexpr std::int16_t kTextSegment = 71;

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (seen++ == n) break;
    }
    return text.substr(0, at);
}

}  // namespace

std::shared_ptr<PlanRunningMap> create_running_map() { return std::make_shared<PlanRunningMap>(); }
std::shared_ptr<PlanRunReqMap> create_run_req_map() { return std::make_shared<PlanRunReqMap>(); }

asio::awaitable<void> FlowPlanTask::start() {
    asio::co_spawn(runtime::io(), loop(*this), asio::detached);
    spdlog::info("[ai] 计划任务调度已启动, tick={}s", kTick.count());
    co_return;
}

asio::awaitable<void> FlowPlanTask::loop(FlowPlanTask self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        // A late tick moves the schedule; missed ticks are not made up.
        due = std::max(due, std::chrono::steady_clock::now()) + kTick;
        co_await self.tick(time_util::now_millis());
    }
}

asio::awaitable<std::vector<std::string>> FlowPlanTask::due_ids(std::int64_t now_ms) const {
    std::vector<std::string> out;
    for (const auto& row : co_await p_.tasks->find_all()) {
        const entity::ai_plan_task::Model task = row.get();
        if (entity::ai_plan_task::is_due(task, now_ms)) out.push_back(task.id);
    }
    co_return out;
}

asio::awaitable<void> FlowPlanTask::tick(std::int64_t now_ms) const {
    std::vector<std::string> due;
    std::optional<std::string> failed;
    try {
        due = co_await due_ids(now_ms);
    } catch (const std::exception& e) {
        failed = detailed(e);
    }
    if (failed) {
        spdlog::warn("[ai] 读取任务列表失败: {}", *failed);
        co_return;
    }
    for (auto& id : due) spawn_run(std::move(id));
}

void FlowPlanTask::spawn_run(std::string task_id) const {
    asio::co_spawn(
        runtime::io(),
        [](FlowPlanTask self, std::string id) -> asio::awaitable<void> {
            std::optional<std::string> failed;
            try {
                co_await self.run_task(id);
            } catch (const std::exception& e) {
                failed = detailed(e);
            }
            if (failed) spdlog::warn("[ai] 任务执行失败 task={} error={}", id, *failed);
        }(*this, std::move(task_id)),
        asio::detached);
}

asio::awaitable<entity::ai_plan_run::Model> FlowPlanTask::run_task(std::string task_id) const {
    // The check and the insert are one step under the shard's lock.
    if (p_.running->put(task_id, true)) throw Error("task is already running");
    std::optional<entity::ai_plan_run::Model> row;
    std::exception_ptr error;
    try {
        row = co_await do_run(task_id);
    } catch (...) {
        error = std::current_exception();
    }
    p_.running->remove(task_id);
    if (error) std::rethrow_exception(error);
    co_return std::move(*row);
}

asio::awaitable<entity::ai_plan_run::Model> FlowPlanTask::do_run(std::string task_id) const {
    auto found = co_await p_.tasks->find_by_id(task_id);
    if (!found) throw Error(fmt::format("plan task not found: {}", task_id));
    const entity::ai_plan_task::Model task = found->get();
    found.reset();
    const std::int64_t now = time_util::now_millis();
    // The task's stamp, the run's chat and the run row are written as one unit.
    const auto chat = AiChatService::task_chat(task.name, kPlanChat);
    entity::ai_plan_run::Model run;
    run.id = id_factory::uuid();
    run.task_id = task_id;
    run.chat_id = chat.id;
    run.status = 1;
    run.started_at = now;
    run.ended_at = 0;
    const auto chats = p_.chats->get_dao();
    const auto runs = p_.runs->get_dao();
    std::vector<dao_unit::Step> steps;
    steps.push_back(co_await p_.task_service->mark_run_step(task_id, now));
    steps.push_back(dao_unit::insert_row(*chats, chat));
    steps.push_back(dao_unit::insert_row(*runs, run));
    // The chat opens and prepares its round while the unit commits; the
    // round's events and model requests wait for the commit, and a failed
    // one ends the round before any of them.
    auto gate = std::make_shared<RoundGate>();
    asio::co_spawn(runtime::io(), store_start(std::move(steps), chat, task_id, gate), asio::detached);

    auto request = std::make_shared<ReqChatContext>();
    request->message = build_message(task);
    request->ai_chat_id = chat.id;
    request->ai_provide_id = task.ai_provide_id;
    request->origin = kPlanOrigin;
    request->confirm_mode = ConfirmMode::Silent;
    const std::string req_id = id_factory::uuid();
    p_.run_reqs->put(run.id, req_id);
    // The closed row goes in the commit of the chat's last memory write. A
    // chat that ends without that close (its opening failed) has its row
    // written here, alone.
    auto closed = std::make_shared<Closed>();
    CloseWrite closing = [this, run, closed](std::exception_ptr error) {
        return closing_write(run, closed, std::move(error));
    };
    std::optional<std::string> failure;
    try {
        co_await p_.chat->chat_with_context(req_id, std::move(request), std::move(closing), gate);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (!co_await gate->wait()) {
        p_.run_reqs->remove(run.id);
        std::rethrow_exception(gate->error());
    }
    if (closed->error) std::rethrow_exception(closed->error);
    if (closed->written) {
        run = std::move(*closed->stored);
    } else {
        run = co_await close_row(std::move(run), std::move(failure));
        run = (co_await p_.runs->update(std::move(run))).get();
    }
    emit_changed(task_id);
    spdlog::info("[ai] 任务结束 task={} chat={} status={}", task_id, chat.id, run.status);
    co_return run;
}

asio::awaitable<void> FlowPlanTask::store_start(std::vector<dao_unit::Step> steps, entity::ai_chat::Model chat,
                                               std::string task_id, std::shared_ptr<RoundGate> gate) const {
    // The unit keeps what was written before a failing step: a failed chat
    // leaves `last_run_at` set, a failed run row leaves the chat.
    dao_unit::Kept kept;
    try {
        kept = co_await dao_unit::run_keeping(p_.chats->get_dao()->get_conn(), std::move(steps));
    } catch (...) {
        // The gate is settled whatever happens: the run waits for it.
        kept = dao_unit::Kept{0, std::current_exception()};
    }
    // Told before the round's held events go out.
    try {
        if (kept.steps >= 2) p_.chats->announce_task_chat(chat);
        if (!kept.error) {
            emit_changed(task_id);
            spdlog::info("[ai] 任务开始 task={} chat={}", task_id, chat.id);
        }
    } catch (...) {
        if (!kept.error) kept.error = std::current_exception();
    }
    gate->settle(kept.error);
}

asio::awaitable<entity::ai_plan_run::Model> FlowPlanTask::close_row(entity::ai_plan_run::Model run,
                                                                    std::optional<std::string> failure) const {
    p_.run_reqs->remove(run.id);
    run.ended_at = time_util::now_millis();
    if (failure) {
        run.status = 3;
        run.error = std::move(failure);
    } else {
        run.status = 2;
        run.summary = co_await resolve_summary(run.chat_id);
    }
    co_return run;
}

asio::awaitable<std::optional<dao_unit::Step>> FlowPlanTask::closing_write(entity::ai_plan_run::Model run,
                                                                         std::shared_ptr<Closed> closed,
                                                                         std::exception_ptr error) const {
    std::optional<std::string> failure;
    bool known = true;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            failure = detailed(e);
        } catch (...) {
            known = false;
        }
    }
    // An error of no known kind is left to the run, which throws it.
    if (!known) co_return std::nullopt;
    auto row = co_await close_row(std::move(run), std::move(failure));
    auto step = dao_unit::update_row(*p_.runs->get_dao(), std::move(row), closed->stored);
    step.write = [write = std::move(step.write), closed](db::Connection& c) {
        try {
            write(c);
        } catch (...) {
            closed->error = std::current_exception();
            throw;
        }
    };
    step.after_commit = [after = std::move(step.after_commit), closed] {
        after();
        closed->written = true;
    };
    co_return step;
}

void FlowPlanTask::cancel_run(const std::string& run_id) const {
    // Under the entry's read guard, so the run cannot finish in between.
    p_.run_reqs->with(run_id, [&](const std::string& req_id) { p_.chat->cancel(req_id); });
}

void FlowPlanTask::emit_changed(const std::string& task_id) const {
    p_.ws->broadcast_all(RespEventId::ai_plan(task_id).to_resp());
}

std::string FlowPlanTask::build_message(const entity::ai_plan_task::Model& task) {
    if (!task.workspace_dir) return task.prompt;
    const auto dir = utf8_util::trim(*task.workspace_dir);
    if (dir.empty()) return task.prompt;
    return fmt::format(
        "{}\n\n[Workspace]This task's workspace directory is {}. Write all task outputs "
        "(reports/documents/spreadsheets) into that directory. Create the directory if it does not exist.",
        task.prompt, dir);
}

asio::awaitable<std::optional<std::string>> FlowPlanTask::resolve_summary(std::string chat_id) const {
    std::vector<AiChatItemService::Row> items;
    std::optional<std::string> failed;
    try {
        items = co_await p_.items->select_by_chat_id(chat_id);
    } catch (const std::exception& e) {
        failed = detailed(e);
    }
    if (failed) {
        spdlog::warn("[ai] 读取会话内容失败 chat={} error={}", chat_id, *failed);
        co_return std::nullopt;
    }
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::optional<std::string> text;
        {
            auto item = it->read();
            if (item->type != kTextSegment) continue;
            const auto& context = item->context;
            if (context.is_object()) {
                auto delta = context.find("delta");
                if (delta != context.end() && delta->is_string()) text = delta->get<std::string>();
            }
        }
        if (!text) co_return std::nullopt;
        const auto trimmed = utf8_util::trim(*text);
        if (trimmed.empty()) co_return std::nullopt;
        co_return std::string(first_chars(trimmed, kSummaryChars));
    }
    co_return std::nullopt;
}

VELMORA_COMPONENT(FlowPlanTask, 200, [](AppRegistry& app) {
    FlowPlanTask::Parts p;
    p.chat = app.require<AgentChat>();
    p.ws = app.require<WsManager>();
    p.tasks = app.require<AiPlanTaskDao>();
    p.chats = app.require<AiChatService>();
    p.runs = app.require<AiPlanRunService>();
    p.task_service = app.require<AiPlanTaskService>();
    p.items = app.require<AiChatItemService>();
    p.running = create_running_map();
    p.run_reqs = create_run_req_map();
    return std::make_shared<FlowPlanTask>(std::move(p));
});

}  // namespace velmora
