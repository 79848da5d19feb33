#include "ai/chat/agent_chat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/flow/flow_agent_chat.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/images/image/vision_transcriber.hpp"
#include "ai/tools/conversation/tool_ask_user.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_chat_memory_snapshot.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/memory/compactor.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/round_gate.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/task/task_registry.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

std::string_view end_state_name(EndState state) {
    switch (state) {
        case EndState::Done: return "done";
        case EndState::Cancelled: return "cancelled";
        case EndState::Failed: return "failed";
    }
    return "failed";
}

namespace {

std::string_view confirm_mode_name(ConfirmMode mode) {
    switch (mode) {
        case ConfirmMode::Manual: return "Manual";
        case ConfirmMode::Auto: return "Auto";
        case ConfirmMode::Silent: return "Silent";
    }
    return "Manual";
}

// The messages of an error and its causes, joined by ": ".
std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return detailed(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string error_log(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return loggable(e);
    } catch (...) {
        return "unknown error";
    }
}

// The text a user reads: the error's chain without the bare code that a
// business error adds at its end (the event carries the code itself).
std::string shown_text(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    if (!err) return e.what();
    auto chain = err->chain();
    const BizError* biz = err->find<BizError>();
    if (biz && biz->message.empty() && chain.size() > 1 && chain.back() == biz->display()) chain.pop_back();
    return fmt::format("{}", fmt::join(chain, ": "));
}

// The chat id of a message whose payload did not decode as a whole, where
// its "data" holds one as text; else empty.
std::string named_chat(const ReqSocketContext& msg) {
    try {
        auto tree = payload_tree(msg);
        if (!tree) return {};
        const auto& raw = tree->raw();
        if (!raw.is_object() || !raw.contains("data") || !raw["data"].is_object()) return {};
        const auto& id = raw["data"].value("aiChatId", nlohmann::json());
        return id.is_string() ? id.get<std::string>() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

bool shown_already(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return StreamErrorEmitted::displayed(e);
    } catch (...) {
        return false;
    }
}

}  // namespace

AgentChat::AgentChat(Parts parts) : p_(std::move(parts)) {}

// ---- entry

asio::awaitable<void> AgentChat::chat(std::string req_id, std::shared_ptr<const ReqSocketContext> msg,
                                     WsSocketPtr sender) const {
    std::shared_ptr<const ReqChatContext> request;
    std::optional<ChatRun> run;
    std::exception_ptr failed;
    try {
        request = get_context(*msg);
        msg.reset();
        run.emplace(co_await open_message(req_id, request));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // A message whose round never opened is answered all the same: the
        // sender would otherwise see nothing happen. One that does not decode
        // reaches its chat where the payload names one readably.
        tell_refused(request ? request->ai_chat_id : named_chat(*msg), req_id, failed, sender);
        std::rethrow_exception(failed);
    }
    spawn_finish(std::move(*run), co_await asio::this_coro::executor);
}

asio::awaitable<ChatRun> AgentChat::open_message(std::string req_id, std::shared_ptr<const ReqChatContext> request) const {
    // The check and the opening under the chat's lock: two messages of
    // one chat never both find it idle.
    auto guard = co_await opening_.lock(request->ai_chat_id);
    if (p_.sessions->get_req_id_by_chat_id(request->ai_chat_id)) {
        throw Error(fmt::format("chat is running, message rejected: chat_id={}", request->ai_chat_id),
                    to_error(ResultCode::ChatRunning));
    }
    // Begun once the message is taken: a refused one builds no status.
    std::shared_ptr<TurnPrelude> prelude;
    if (p_.prelude) prelude = p_.prelude();
    auto run = co_await open_chat(std::move(req_id), std::move(request));
    run.prelude = std::move(prelude);
    co_return run;
}

asio::awaitable<void> AgentChat::chat_with_context(std::string req_id, std::shared_ptr<const ReqChatContext> request,
                                                   CloseWrite closing, std::shared_ptr<RoundGate> gate) const {
    std::optional<ChatRun> run;
    {
        auto guard = co_await opening_.lock(request->ai_chat_id);
        run.emplace(co_await open_chat(std::move(req_id), std::move(request), std::move(gate)));
    }
    // The caller learns how the chat ended; it has been shown in the chat already.
    if (auto error = co_await finish_round(std::move(*run), std::move(closing))) std::rethrow_exception(error);
}

asio::awaitable<std::exception_ptr> AgentChat::finish_round(ChatRun run, CloseWrite closing) const {
    // The close, and the opening of a follow-up, hold the chat's lock: a
    // message sent on the done event waits for the memory write-back and
    // then finds the chat idle, and none slips in before a follow-up.
    for (std::size_t follow_ups = 0;; ++follow_ups) {
        std::exception_ptr error;
        try {
            co_await run_chat(run);
        } catch (...) {
            error = std::current_exception();
        }
        if (run.gate && !co_await run.gate->wait()) {
            // The chat was not stored: the round is dropped as if it never ran.
            p_.tools->on_stop(run.req_id);
            p_.sessions->remove(run.req_id);
            co_return run.gate->error();
        }
        const std::string chat_id = run.request->ai_chat_id;
        auto guard = co_await opening_.lock(chat_id);
        auto next = co_await close_chat(run, error, closing, follow_ups < kFollowUps);
        if (!next) co_return error;
        if (follow_ups >= kFollowUps) {
            spdlog::warn("[ai] 自动继续已达上限, 不再继续 chat_id={} req_id={} 上限={}", chat_id, run.req_id,
                         kFollowUps);
            p_.wake->on_round_end(chat_id);
            co_return error;
        }
        run = co_await open_chat(id_factory::uuid(), std::move(next));
    }
}

void AgentChat::spawn_finish(ChatRun run, const asio::any_io_executor& from) const {
    auto self = *this;
    // A message served on a thread of its own keeps its round there: the
    // model's answers reach it with one wake-up and its events reach the
    // socket with none, where the shared workers hand both on between threads.
    asio::co_spawn(
        runtime::is_serving(from) ? from : runtime::io().get_executor(),
        [](AgentChat self, ChatRun run) -> asio::awaitable<void> {
            std::optional<std::string> failed;
            try {
                // The round's own failure has been shown and logged by its close.
                co_await self.finish_round(std::move(run));
            } catch (const std::exception& e) {
                failed = loggable(e);
            }
            if (failed) spdlog::error("[ai] chat error={}", *failed);
        }(std::move(self), std::move(run)),
        asio::detached);
}

void AgentChat::tell_refused(const std::string& chat_id, const std::string& req_id, std::exception_ptr error,
                             const WsSocketPtr& sender) const {
    RespAgentError record;
    record.head.req_id = req_id;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (const BizError* biz = find_biz_error(e)) record.code = biz->code;
        // A payload that does not decode: the code a route answers for such a body.
        if (const PayloadInvalid* bad = find_payload_invalid(e)) record.code = bad->status;
        record.error = shown_text(e);
    } catch (...) {
        record.error = "unknown error";
    }
    tell_refused(chat_id, std::move(record), sender);
}

void AgentChat::tell_refused(const std::string& chat_id, RespAgentError record, const WsSocketPtr& sender) const {
    auto event = RespEventAgent::error(std::move(record));
    auto item = event.to_ai_chat_item(chat_id, std::nullopt, std::nullopt);
    // The row as the event service sends it.
    nlohmann::json row = {{"chat_id", chat_id}, {"context", event.to_payload()}, {"id", item.id},
                          {"pid", nullptr},     {"timestamp", item.timestamp},   {"type", item.type}};
    RespSocketContext out{item.type, chat_id, json::Value(std::move(row))};
    if (!chat_id.empty()) p_.ws->broadcast(chat_id, out);
    // A sender outside the chat's room is told on its own socket.
    if (sender && (chat_id.empty() || !p_.ws->in_room(chat_id, sender->id()))) p_.ws->send_msg(*sender, out);
}

// ---- close

asio::awaitable<std::shared_ptr<const ReqChatContext>> AgentChat::close_chat(const ChatRun& run,
                                                                            std::exception_ptr error,
                                                                            const CloseWrite& closing,
                                                                            bool may_follow) const {
    const auto state = end_state(run, error);
    emit_done(run);
    p_.tools->on_stop(run.req_id);
    std::optional<dao_unit::Step> along;
    if (closing && !(may_follow && follows(run, state))) {
        try {
            along = co_await closing(error);
        } catch (const std::exception&) {
            // The caller writes on its own.
        }
    }
    std::optional<std::string> unsaved;
    if (along) {
        unsaved = co_await p_.agents->save_run_memory(run.req_id, std::move(*along));
    } else {
        unsaved = co_await p_.agents->save_run_memory(run.req_id);
    }
    // Told, not stored: the table that refused the round's items would refuse this one too.
    if (unsaved) {
        RespAgentError record;
        record.head.req_id = run.req_id;
        record.error = "the round could not be stored: " + *unsaved;
        tell_refused(run.request->ai_chat_id, std::move(record));
    }
    log_run_trace(run.req_id, run.request->ai_chat_id, run.model, run.started, state);
    auto next = continue_context(run, state);
    p_.sessions->remove(run.req_id);
    if (!next) p_.wake->on_round_end(run.request->ai_chat_id);
    co_return next;
}

EndState AgentChat::end_state(const ChatRun& run, std::exception_ptr error) const {
    if (!error) return run.cancel.is_cancelled() ? EndState::Cancelled : EndState::Done;
    spdlog::error("[ai] req_id={} error={}", run.req_id, error_log(error));
    if (!shown_already(error)) {
        RespAgentError record;
        record.head.req_id = run.req_id;
        record.error = error_text(error);
        p_.agents->handler_agent_event(RespEventAgent::error(std::move(record)), run.request->ai_chat_id);
    }
    return EndState::Failed;
}

void AgentChat::emit_done(const ChatRun& run) const {
    RespAgentOpen record;
    record.head.req_id = run.req_id;
    p_.agents->handler_agent_event(RespEventAgent::done(std::move(record)), run.request->ai_chat_id);
}

void AgentChat::log_run_trace(const std::string& req_id, const std::string& chat_id, const std::string& model,
                              std::chrono::steady_clock::time_point start, EndState state) const {
    std::uint64_t tools = 0;
    SessionUsage usage;
    if (auto entry = p_.sessions->get(req_id)) {
        usage = entry->usage();
        entry->tool_ids.for_each([&](const std::string&, const std::string&) { ++tools; });
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    spdlog::info(
        "[ai] req_id={} chat_id={} provide={} end_state={} duration_ms={} tool_calls={} completion_calls={} "
        "input_tokens={} output_tokens={}",
        req_id, chat_id, model, end_state_name(state), ms.count(), tools, usage.completions, usage.input_tokens,
        usage.output_tokens);
}

bool AgentChat::follows(const ChatRun& run, EndState state) const {
    if (state != EndState::Done) return false;
    auto entry = p_.sessions->get(run.req_id);
    return entry && entry->auto_continue_marked();
}

std::shared_ptr<const ReqChatContext> AgentChat::continue_context(const ChatRun& run, EndState state) const {
    if (state != EndState::Done) return nullptr;
    auto entry = p_.sessions->get(run.req_id);
    if (!entry || !entry->take_auto_continue()) return nullptr;
    auto next = std::make_shared<ReqChatContext>();
    next->message = "continue";
    next->ai_chat_id = run.request->ai_chat_id;
    next->ai_provide_id = run.request->ai_provide_id;
    next->thinking_level = run.request->thinking_level;
    next->origin = 6;
    next->confirm_mode = entry->confirm_mode().get();
    return next;
}

// ---- controls

std::shared_ptr<const ReqChatContext> AgentChat::get_context(const ReqSocketContext& msg) {
    return std::make_shared<ReqChatContext>(ReqChatContext::from_payload(as_payload<ReqChatContextPayload>(msg)));
}

void AgentChat::cancel(const std::string& req_id) const {
    auto entry = p_.sessions->get(req_id);
    if (!entry) return;
    const std::string chat_id = entry->chat_id();
    entry.reset();
    // The room is told before the round can see its cancellation: a round
    // that winds down at once would otherwise close (its 63 sent, its entry
    // gone) before the 61, which is then dropped.
    RespAgentOpen record;
    record.head.req_id = req_id;
    p_.agents->handler_agent_event(RespEventAgent::cancel(std::move(record)), chat_id);
    p_.sessions->cancel(req_id);
    p_.tools->on_stop(req_id);
}

void AgentChat::tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id) const {
    // A running call's own token first; a call that has returned may still
    // have its task running in the background.
    std::optional<std::string> unknown;
    try {
        p_.sessions->cancel_tool(req_id, run_id, call_id);
    } catch (const Error& e) {
        unknown = e.what();
    }
    if (!unknown) return;
    if (p_.tasks && p_.tasks->cancel_by_call_id(call_id)) return;
    throw Error(std::move(*unknown));
}

void AgentChat::set_confirm_mode(const std::string& chat_id, ConfirmMode mode) const {
    auto changed = p_.sessions->set_confirm_mode(chat_id, mode);
    if (changed.empty()) return;
    std::vector<std::string> quoted;
    quoted.reserve(changed.size());
    for (const auto& id : changed) quoted.push_back(fmt::format("\"{}\"", id));
    spdlog::info("[ai] 运行中切换审批档位 chat_id={} mode={} req_ids=[{}]", chat_id, confirm_mode_name(mode),
                 fmt::join(quoted, ", "));
}

void AgentChat::emit_question_answered(const std::string& chat_id, std::optional<std::string> parent_item_id,
                                       const RespAgentQuestion& question) const {
    auto answered = question.answered();
    if (!answered) return;
    p_.agents->handler_agent_event(RespEventAgent(RespEventAgent::Kind::QuestionAnswered, std::move(*answered)),
                                   chat_id, std::nullopt, std::move(parent_item_id));
}

asio::awaitable<void> AgentChat::question_answer(std::string chat_id, std::string provide_id, std::string call_id,
                                                 bool skipped, std::int8_t confirm_mode,
                                                 std::optional<std::string> thinking_level,
                                                 std::vector<AgentQuestionAnswerItem> answers) const {
    // Answers of one chat settle one at a time: one answer settles a
    // question, and at most one round starts.
    std::optional<ChatRun> run;
    {
        auto guard = co_await opening_.lock(chat_id);
        auto rows = co_await p_.items->select_by_chat_id(chat_id);
        std::optional<entity::ai_chat_item::Model> item;
        RespAgentQuestion question;
        for (auto& row : rows) {
            auto copy = *row.read();
            if (copy.type != 77) continue;
            auto q = json::from_value<RespAgentQuestion>(json::Value(copy.context));
            if (q.call_id != call_id) continue;
            item = std::move(copy);
            question = std::move(q);
            break;
        }
        if (!item) throw Error(fmt::format("question not found: chat_id={} call_id={}", chat_id, call_id));
        if (question.state) {
            throw Error(fmt::format("question already settled: call_id={} state={}", call_id, *question.state));
        }
        const auto parent = item->pid;
        if (skipped) {
            question.state = "skipped";
            co_await p_.items->save_question(std::move(*item), question);
            emit_question_answered(chat_id, parent, question);
            co_return;
        }
        if (!render_answer_) throw Error("answer rendering is not available");
        auto text = render_answer_(question.questions, answers);
        if (p_.sessions->get_req_id_by_chat_id(chat_id)) {
            throw Error(fmt::format("chat is running, answer rejected: chat_id={}", chat_id));
        }
        if (static_cast<std::uint8_t>(confirm_mode) >= 3) {
            throw Error(fmt::format("unknown confirm mode: {}", static_cast<int>(confirm_mode)));
        }
        question.state = "answered";
        question.answers = json::to_value(answers);
        co_await p_.items->save_question(std::move(*item), question);
        emit_question_answered(chat_id, parent, question);

        auto request = std::make_shared<ReqChatContext>();
        request->message = std::move(text);
        request->ai_chat_id = chat_id;
        request->ai_provide_id = std::move(provide_id);
        request->thinking_level = std::move(thinking_level);
        request->origin = 1;
        request->confirm_mode = static_cast<ConfirmMode>(confirm_mode);
        run.emplace(co_await open_chat(id_factory::uuid(), std::move(request)));
    }
    spawn_finish(std::move(*run), co_await asio::this_coro::executor);
}

// ---- exit

asio::awaitable<void> AgentChat::on_exit() {
    auto ids = p_.sessions->req_ids();
    if (ids.empty()) co_return;
    spdlog::info("[ai] 退出前取消 {} 个进行中的对话并等待数据保存.", ids.size());
    for (const auto& id : ids) {
        try {
            cancel(id);
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 退出取消对话失败 req_id={} error={}", id, loggable(e));
        }
    }
    // The exit sequence bounds this wait more tightly than the 8 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (p_.sessions->size() == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            spdlog::warn("[ai] 等待对话收尾超时, 剩余 {} 个会话未保存完.", p_.sessions->req_ids().size());
            break;
        }
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    }
    spdlog::info("[ai] 对话收尾完成.");
}

// The status message. The machine's own readings (files and system calls)
// are made on a shared worker while the round opens; they are few enough to
// be done before the opening is, so the serving thread finds them waiting
// instead of being woken for them. The rest reads settings and is made on the
// turn's thread once the readings are in.
struct TurnPrelude {
    using Facts = SystemInfoService::MachineFacts;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, Facts)>;
    Channel facts{runtime::io().get_executor(), 1};
    std::shared_ptr<const FlowAgentChat> flow;

    static std::shared_ptr<TurnPrelude> begin(std::shared_ptr<const FlowAgentChat> flow) {
        auto prelude = std::make_shared<TurnPrelude>();
        prelude->flow = std::move(flow);
        asio::post(runtime::io(), [prelude] {
            std::exception_ptr error;
            Facts read;
            try {
                read = prelude->flow->parts().system->read_machine();
            } catch (...) {
                error = std::current_exception();
            }
            prelude->facts.try_send(boost::system::error_code{}, error, std::move(read));
        });
        return prelude;
    }
    // The status text, or the error that making it threw. Readings already
    // in are taken in place: an asynchronous receive would hand them over
    // through the channel's executor, a round trip to a worker.
    asio::awaitable<std::string> take_status() {
        std::optional<std::tuple<boost::system::error_code, std::exception_ptr, Facts>> got;
        facts.try_receive([&](boost::system::error_code ec, std::exception_ptr error, Facts read) {
            got.emplace(ec, std::move(error), std::move(read));
        });
        if (!got) got.emplace(co_await facts.async_receive(asio::as_tuple(asio::use_awaitable)));
        auto& [ec, error, read] = *got;
        if (ec) throw boost::system::system_error(ec);
        if (error) std::rethrow_exception(error);
        co_return co_await flow->build_status_message(std::move(read));
    }
};

namespace {

// The turn of the chat flow: its addon messages are recorded in the session
// while it runs and leave the history after it, whatever its outcome.
ChatTurn flow_turn(std::shared_ptr<const FlowAgentChat> flow, std::shared_ptr<const ChatSessionCacheManager> sessions) {
    return [flow, sessions](std::string req_id, std::string prompt, std::vector<kiln_core::UserContent> images,
                            std::shared_ptr<SharedHistory> history, CancellationToken cancel,
                            std::shared_ptr<TurnPrelude> prelude) -> asio::awaitable<void> {
        std::function<asio::awaitable<std::string>()> status;
        if (prelude) status = [prelude] { return prelude->take_status(); };
        // Settled before the addon messages: the router is built while the
        // status is still being read.
        auto routing = co_await flow->prepare_routing(req_id);
        auto addon = co_await flow->build_addon_messages(req_id, prompt, history, std::move(status));
        sessions->set_addon_messages(req_id, addon);
        std::exception_ptr error;
        try {
            co_await flow->run(req_id, std::move(prompt), std::move(images), history, addon, std::move(cancel),
                               std::move(routing));
        } catch (...) {
            error = std::current_exception();
        }
        FlowAgentChat::remove_addon_messages(*history, addon);
        sessions->set_addon_messages(req_id, {});
        if (error) std::rethrow_exception(error);
    };
}

}  // namespace

VELMORA_COMPONENT(AgentChat, 200, [](AppRegistry& app) {
    AgentChat::Parts parts;
    parts.wake = app.require<WakeBus>();
    parts.tools = app.require<ToolManager>();
    parts.agents = app.require<AgentService>();
    parts.files = app.require<ChatFileStore>();
    parts.chats = app.require<AiChatService>();
    auto flow = app.require<FlowAgentChat>();
    parts.turn = flow_turn(flow, app.require<ChatSessionCacheManager>());
    parts.prelude = [flow] { return TurnPrelude::begin(flow); };
    parts.compactor = app.require<MemoryCompactor>();
    parts.provides = app.require<AiProvideService>();
    parts.items = app.require<AiChatItemService>();
    parts.conflicts = app.require<ToolConflictManager>();
    parts.memory = app.require<AiChatMemoryService>();
    parts.sessions = app.require<ChatSessionCacheManager>();
    parts.snapshots = app.require<AiChatMemorySnapshotService>();
    parts.ws = app.require<WsManager>();
    parts.tasks = app.require<TaskRegistry>();
    parts.vision = app.require<VisionTranscriber>();
    auto wake = parts.wake;
    auto chat = std::make_shared<AgentChat>(std::move(parts));
    chat->set_answer_renderer(&ToolAskUser::render_answer);
    // The bus runs woken rounds through the chat service it does not own.
    std::weak_ptr<const AgentChat> weak = chat;
    wake->set_round_runner(
        [weak](std::string req_id, std::shared_ptr<const ReqChatContext> request) -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) throw Error("AgentChat component not exists in registry");
            co_await self->chat_with_context(std::move(req_id), std::move(request));
        });
    return chat;
});

}  // namespace velmora
