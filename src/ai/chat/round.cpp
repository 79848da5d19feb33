// Opening and running a round of AgentChat.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <optional>

#include "ai/chat/agent_chat.hpp"
#include "ai/memory/compactor.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_chat_memory_snapshot.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/round_gate.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "core/when_all.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "ai/agent/role_output.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<ChatRun> AgentChat::open_chat(std::string req_id, std::shared_ptr<const ReqChatContext> request,
                                              std::shared_ptr<RoundGate> gate) const {
    ChatRun run;
    run.req_id = std::move(req_id);
    run.item_id = id_factory::uuid();
    const std::string& chat_id = request->ai_chat_id;
    // Held until the request is registered, which then holds the chat: a
    // deletion meanwhile keeps its mark until the round has ended.
    ChatHold held = p_.sessions->hold(chat_id);

    auto memory = co_await p_.memory->load(chat_id);
    // Only a round that finds nothing stored of its chat, and stores no file
    // of its message, prepares before the chat is stored: one with memory
    // might settle questions or fold it.
    if (gate && !(memory.turns.empty() && memory.summary.empty() && !memory.scene &&
                  request->message.size() <= kInlineMessageBytes && request->images.empty())) {
        if (!co_await gate->wait()) std::rethrow_exception(gate->error());
        gate.reset();
    }
    std::vector<kiln_core::Message> history;
    for (auto& m : memory.messages()) history.push_back(json::from_value<kiln_core::Message>(json::Value(std::move(m))));
    // Called once: the copy it keeps goes into the write.
    run.snapshot = [snapshots = p_.snapshots, chat_id, item_id = run.item_id, memory]() mutable {
        return snapshots->snapshot_step(chat_id, item_id, std::move(memory));
    };

    // The model row is settled before any file of the message is written:
    // a round that cannot open leaves nothing behind.
    auto found = co_await p_.provides->find_by_id(request->ai_provide_id);
    if (!found) {
        throw Error(fmt::format("model provider {} does not exist", request->ai_provide_id),
                    to_error(ResultCode::ProviderNotFound));
    }
    const entity::ai_provide::Model provide = *found->read();
    run.model = provide.model;
    const std::uint64_t token_limit = p_.provides->resolve_token_limit(provide);

    // The images first: one that does not decode refuses the message before
    // its long text is written.
    auto paths = co_await save_images(chat_id, request->images);
    if (request->message.size() > kInlineMessageBytes) {
        std::optional<std::string> path;
        std::exception_ptr failed;
        try {
            path = co_await save_text(chat_id, request->message);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            std::error_code ec;
            for (const auto& p : paths) std::filesystem::remove(p, ec);
            std::rethrow_exception(failed);
        }
        run.message = fmt::format("@[localpath:{}]", *path);
    } else {
        run.message = request->message;
    }
    CancellationToken cancel;

    run.images = co_await build_inline_images(provide, paths);
    run.llm_prompt = build_llm_prompt(run.message, paths, run.images.size());
    spdlog::info("[ai] 加载记忆 chat_id={} turns={} msgs={} summary={} token_limit={}", chat_id, memory.turns.size(),
                 history.size(), char_count(memory.summary), token_limit);

    run.history = std::make_shared<SharedHistory>();
    run.history->messages = std::move(history);
    auto entry = std::make_shared<ChatSessionCacheEntry>(std::move(memory.summary), token_limit, run.history, provide,
                                                         run.item_id, std::move(memory.turns), std::move(memory.scene),
                                                         request, p_.tools->tools(), cancel);
    std::optional<entity::ai_provide::Model> assist;
    try {
        assist = co_await p_.provides->resolve_assist();
    } catch (const std::exception&) {
    }
    entry->set_light_override(std::move(assist));
    if (gate) {
        gate->cancel_on_failure(cancel);
        entry->set_gate(gate);
    }
    run.gate = std::move(gate);
    p_.sessions->insert(run.req_id, std::move(entry));
    p_.tools->on_start(run.req_id);

    run.request = std::move(request);
    run.cancel = std::move(cancel);
    run.started = std::chrono::steady_clock::now();
    co_return run;
}

asio::awaitable<void> AgentChat::run_chat(const ChatRun& run) const {
    const std::string& chat_id = run.request->ai_chat_id;
    {
        RespAgentOpen open;
        open.head.req_id = run.req_id;
        p_.agents->handler_agent_event(RespEventAgent::open(std::move(open)), chat_id);
    }
    std::optional<AiChatItemDao::TextRow> user_row;
    {
        RespAgentUser user;
        user.head.req_id = run.req_id;
        user.message = run.message;
        user.origin = run.request->origin;
        user_row = p_.agents->handler_agent_event_row(RespEventAgent::user(std::move(user)), chat_id, run.item_id);
    }

    // The round's rows are written beside the turn: no event of it waits for
    // their commits, and the round closes only once they are written.
    // The turn's own failure, when there is one, is the round's. The rows
    // go to a shared worker: run on the turn's thread when it first waited,
    // they held up its next step. They are handed over once the turn first
    // waits, so the wake-up of that worker is paid in the wait, not before
    // the turn's first step.
    auto executor = co_await asio::this_coro::executor;
    std::exception_ptr turn_error;
    auto turn = [](const AgentChat* self, const ChatRun& run, std::exception_ptr& error) -> asio::awaitable<void> {
        try {
            co_await self->run_turn(run);
        } catch (...) {
            error = std::current_exception();
        }
    };
    auto rows = [](const AgentChat* self, const ChatRun& run,
                   std::optional<AiChatItemDao::TextRow> user) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await self->record_start(run, std::move(user));
    };
    std::vector<WhenAllTask> tasks;
    tasks.push_back(WhenAllTask{executor, turn(this, run, turn_error)});
    tasks.push_back(WhenAllTask{runtime::io().get_executor(), rows(this, run, std::move(user_row))});
    auto errors = co_await when_all(std::move(tasks));
    if (turn_error) std::rethrow_exception(turn_error);
    if (!errors.empty()) std::rethrow_exception(errors.front());
}

asio::awaitable<void> AgentChat::record_start(const ChatRun& run, std::optional<AiChatItemDao::TextRow> user) const {
    const std::string& chat_id = run.request->ai_chat_id;
    if (run.gate && !co_await run.gate->wait()) co_return;
    // One commit for the round's first rows, where each took one.
    std::vector<dao_unit::Step> steps;
    std::exception_ptr snapshot_error;
    bool snapshotting = false;
    try {
        // A chat being deleted gets no snapshot back, also when its deletion
        // comes before the write.
        if (run.snapshot && !p_.sessions->is_deleting(chat_id)) {
            steps.push_back(unless_deleted(p_.sessions->hold(chat_id), run.snapshot()));
            snapshotting = true;
        }
    } catch (...) {
        snapshot_error = std::current_exception();
    }
    std::optional<std::string> failed;
    try {
        steps.push_back(co_await p_.chats->touch_step(chat_id));
    } catch (const std::exception& e) {
        failed = loggable(e);
    }
    std::vector<AiChatItemDao::TextRow> rows;
    if (user) rows.push_back(std::move(*user));
    auto errors = co_await p_.items->write_with_queued(std::move(steps), std::move(rows));
    if (snapshotting && errors.front()) snapshot_error = errors.front();
    if (!failed && errors.size() > (snapshotting ? 1u : 0u)) {
        if (auto touch_error = errors.back()) {
            try {
                std::rethrow_exception(touch_error);
            } catch (const std::exception& e) {
                failed = loggable(e);
            }
        }
    }
    // A snapshot that cannot be written ends the round with its error, after the touch.
    if (failed) spdlog::warn("[ai] 刷新会话活动时间失败 chat_id={} error={}", chat_id, *failed);
    if (snapshot_error) std::rethrow_exception(snapshot_error);
}

asio::awaitable<void> AgentChat::run_turn(const ChatRun& run) const {
    const std::string& chat_id = run.request->ai_chat_id;
    co_await decline_pending(chat_id);
    co_await p_.compactor->compact_before_run(run.req_id, run.cancel);
    if (run.cancel.is_cancelled()) {
        spdlog::info("[ai] req_id={} 在记忆压缩阶段被取消，本轮不再执行.", run.req_id);
        co_return;
    }
    if (!p_.turn) throw Error("chat flow is not available");
    co_await p_.turn(run.req_id, run.llm_prompt, run.images, run.history, run.cancel, run.prelude);
}

asio::awaitable<void> AgentChat::decline_pending(const std::string& chat_id) const {
    std::vector<AiChatItemService::Declined> declined;
    std::optional<std::string> failed;
    try {
        declined = co_await p_.items->decline_pending_questions(chat_id);
    } catch (const std::exception& e) {
        failed = loggable(e);
    }
    if (failed) {
        spdlog::warn("[ai] 关闭未作答提问失败 chat_id={} error={}", chat_id, *failed);
        co_return;
    }
    for (const auto& d : declined) emit_question_answered(chat_id, d.parent_item_id, d.question);
}

}  // namespace velmora
