/*
 * Opens, runs and closes agent requests outside a user's chat round. Opening builds a history
 * shared by the run handle and a session entry, files the entry under a fresh request id and
 * starts the tools for that id; running an agent then works on that history, and closing sends the
 * last event, stops the tools and removes the entry. A standalone request loads its chat's memory
 * first and saves it at the end, while a nested one copies its settings from the parent's entry
 * and saves nothing. Each successful open needs its matching close, or the entry and the started
 * tools stay behind.
 */
#include "ai/task/task_session.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/agent/agent_base.hpp"
#include "ai/hook/subagent_hooks.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

namespace {

constexpr AiRunFlags kAllOn{true, true, true, true, true, true};
// Background flows show no status line of their own.
constexpr AiRunFlags kBackground{true, true, true, false, true, true};

// Removal goes by equality, not by position, so it works wherever the run has left the messages in
// the history; an equal message from another source goes too.
void drop_addon(SharedHistory& history, const std::vector<kiln_core::Message>& addon) {
    if (addon.empty()) return;
    std::lock_guard lk(history.mu);
    std::erase_if(history.messages, [&](const kiln_core::Message& m) {
        return std::find(addon.begin(), addon.end(), m) != addon.end();
    });
}

}  // namespace

// The overload is picked at compile time from the agent's type. The values are flags, turn limit,
// concurrency and role, so the main agent gets up to 100 turns with a concurrency of 4.
AgentRunOptions run_options(const AgentMain&) { return {kAllOn, 100, 4, AgentRole::Main}; }
AgentRunOptions run_options(const AgentAlert&) { return {kBackground, 50, 3, AgentRole::Alert}; }
AgentRunOptions run_options(const AgentDiscover&) { return {kBackground, 100, 3, AgentRole::Discover}; }

// What can stop the request early, the memory load and the provider lookup, comes before the entry
// is filed and the tools start, so a throw there leaves nothing to close.
boost::asio::awaitable<AiTaskRun> AiTaskSession::open(std::shared_ptr<const ReqChatContext> request,
                                                      CancellationToken cancel) const {
    const std::string req_id = id_factory::uuid();
    const std::string item_id = id_factory::uuid();
    auto memory = co_await memory_->load(request->ai_chat_id);
    auto history = std::make_shared<SharedHistory>();
    for (auto& m : memory.messages()) {
        history->messages.push_back(json::from_value<kiln_core::Message>(json::Value(std::move(m))));
    }
    auto found = co_await provides_->find_by_id(request->ai_provide_id);
    if (!found) throw to_error(ResultCode::ProviderNotFound);
    // A copy of the row, so the token limit and the session entry are based on the same values.
    const entity::ai_provide::Model provide = *found->read();
    const std::uint64_t limit = provides_->resolve_token_limit(provide);

    AiTaskRun run;
    run.req_id = req_id;
    run.history = std::move(history);
    run.request = std::move(request);
    run.cancel = std::move(cancel);
    // The entry shares the run's history object, so messages added through the run handle are
    // visible through the entry as well. The remaining parts of the memory are moved out, as
    // nothing below reads them again.
    auto entry = std::make_shared<ChatSessionCacheEntry>(std::move(memory.summary), limit, run.history, provide,
                                                         item_id, std::move(memory.turns), std::move(memory.scene),
                                                         run.request, tools_->tools(), run.cancel);
    std::optional<entity::ai_provide::Model> assist;
    try {
        assist = co_await provides_->resolve_assist();
    } catch (const std::exception&) {
        // No assist row is a valid answer; the main row serves.
    }
    entry->set_light_override(std::move(assist));
    // Filed before the tools start and before the first event, so a lookup by this id finds the
    // entry from then on.
    sessions_->insert(run.req_id, std::move(entry));
    tools_->on_start(run.req_id);

    RespAgentOpen opened;
    opened.head = run.base();
    emit(run, RespEventAgent::open(std::move(opened)));
    RespAgentUser user;
    user.head = run.base();
    user.message = run.request->message;
    user.origin = run.request->origin;
    // The user event carries the item id the session entry was built with, which ties the two
    // together.
    emit(run, RespEventAgent::user(std::move(user)), item_id);
    co_return run;
}

// The chat comes from the request. A nested run holds its parent's request, so its events land in
// the parent's chat.
void AiTaskSession::emit(const AiTaskRun& run, RespEventAgent event, std::optional<std::string> item_id) const {
    agents_->handler_agent_event(std::move(event), run.request->ai_chat_id, std::move(item_id));
}

// A failed request sends both events, first the error and then done, so done marks the end in
// either case.
boost::asio::awaitable<void> AiTaskSession::close(const AiTaskRun& run, std::optional<std::string> error) const {
    if (error) {
        spdlog::error("[ai] req_id={} error={}", run.req_id, *error);
        RespAgentError shown;
        shown.head = run.base();
        shown.error = *error;
        emit(run, RespEventAgent::error(std::move(shown)));
    }
    RespAgentOpen done;
    done.head = run.base();
    emit(run, RespEventAgent::done(std::move(done)));
    tools_->on_stop(run.req_id);
    // Has to come before the removal: it is given nothing but the id, and the entry filed under
    // that id holds the run's history.
    co_await agents_->save_run_memory(run.req_id);
    sessions_->remove(run.req_id);
    spdlog::info("[ai] req_id={} chat_id={} 会话结束.", run.req_id, run.request->ai_chat_id);
}

AiTaskRun AiTaskSession::open_nested(const std::string& parent_req_id, CancellationToken cancel) const {
    auto parent = sessions_->get(parent_req_id);
    // Thrown before anything is created, so the caller has nothing to close.
    if (!parent) throw Error(fmt::format("unknown req_id: {}", parent_req_id));
    const auto provide = parent->provide;
    const auto light = parent->light_provide();
    const auto limit = parent->token_limit();
    const auto mode = parent->confirm_mode().get();
    auto request = parent->context;
    // The needed values are copied out by now; letting go here keeps this function from prolonging
    // the life of the parent's entry.
    parent.reset();

    AiTaskRun run{id_factory::uuid(), std::make_shared<SharedHistory>(), std::move(request), std::move(cancel)};
    // Empty summary, no turns and no scene: the nested request starts without the parent's
    // conversation and knows just what its prompt and addon messages tell it.
    auto entry = std::make_shared<ChatSessionCacheEntry>("", limit, run.history, provide, id_factory::uuid(),
                                                         std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                         std::nullopt, run.request, tools_->tools(), run.cancel);
    entry->set_parent_req_id(parent_req_id);
    entry->set_light_override(light);
    // The mode in force now; later switches of the parent do not reach it.
    entry->confirm_mode().send_if_changed(mode);
    sessions_->insert(run.req_id, std::move(entry));
    tools_->on_start(run.req_id);
    return run;
}

// The history belongs to the request, not to one run, so a follow-up call sees what earlier runs
// left there, without their addon messages.
boost::asio::awaitable<std::string> AiTaskSession::run_agent(const AiTaskRun& run,
                                                             std::shared_ptr<const AgentBase> agent,
                                                             AgentRunOptions options, std::string prompt,
                                                             std::vector<kiln_core::Message> addon_messages,
                                                             std::shared_ptr<SubagentRunAddon> addon) const {
    {
        // The lock ends with this block, before the first co_await, so it is never held while the
        // coroutine is suspended.
        std::lock_guard lk(run.history->mu);
        for (const auto& m : addon_messages) run.history->messages.push_back(m);
    }
    sessions_->set_addon_messages(run.req_id, addon_messages);
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
        kiln_agent::Agent built = co_await agent->build_ai_agent(run.req_id);
        // Lets the agent be built again later for a given request id. Capturing the shared pointer
        // keeps the agent alive as long as the builder exists.
        auto builder = std::make_shared<const AgentBuildFn>(
            [agent](const std::string& id) { return agent->build_ai_agent(id); });
        auto ctx = std::make_shared<AiRunContext>(
            AiRunContext::make(run.req_id, std::move(built), std::move(prompt), options.flags, options.max_turns,
                               run.history, options.concurrency, sessions_->chat_id(run.req_id), std::move(builder),
                               addon_messages, run.cancel)
                .with_subagent(std::move(addon)));
        text = co_await runner_->run_stream<std::string>(std::move(ctx), options.role);
    } catch (...) {
        // The error is kept rather than left to propagate, because the addon messages must leave
        // the history and the session entry after a failure too; it is rethrown once both are
        // done.
        error = std::current_exception();
    }
    drop_addon(*run.history, addon_messages);
    sessions_->set_addon_messages(run.req_id, {});
    if (error) std::rethrow_exception(error);
    // Without an error the run has returned, so the text is set here.
    co_return std::move(*text);
}

// The token decides the event: a run whose token was cancelled closes as cancelled even if its
// work had already ended. Unlike `close`, this saves no memory and reports no error text, so the
// caller must handle a failure itself.
void AiTaskSession::close_nested(const AiTaskRun& run) const {
    RespAgentOpen record;
    record.head.req_id = run.req_id;
    const std::string& chat_id = run.request->ai_chat_id;
    agents_->handler_agent_event(
        run.cancel.is_cancelled() ? RespEventAgent::cancel(std::move(record)) : RespEventAgent::done(std::move(record)),
        chat_id);
    tools_->on_stop(run.req_id);
    sessions_->remove(run.req_id);
    spdlog::info("[ai] 嵌套会话结束 req_id={} chat_id={}", run.req_id, chat_id);
}

VELMORA_COMPONENT(AiTaskSession, 200, [](AppRegistry& app) {
    return std::make_shared<AiTaskSession>(app.require<ToolManager>(), app.require<AgentService>(),
                                           app.require<AiStreamRunner>(), app.require<AiProvideService>(),
                                           app.require<AiChatMemoryService>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
