/*
 * Takes a chat turn from the user's text to the streamed answer. The addon builder places status,
 * time and references in the shared history; run then restores the session's saved scene or asks
 * the router agent for task kind, goal, language and title. That decision goes into the session
 * and the history before the direct or main agent starts, and a title from the router is written
 * beside the answer. The history is shared under its mutex, and failed agent builds travel as
 * values so that the caller picks fallback or rethrow.
 */
#include "ai/flow/flow_agent_chat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ai/agent/prompts.hpp"
#include "ai/flow/chat_reference_inject.hpp"
#include "ai/flow/referenced_targets.hpp"
#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/memory/history_slim.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/when_all.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora {

using boost::asio::awaitable;
using kiln_core::Message;

namespace {

// Both the prefix written by goal_message and the test in is_goal_message, so changing it leaves
// goals already stored under the old mark unrecognised.
constexpr std::string_view kGoalMark = "[Current Goal]\n";

std::string_view task_kind_name(TaskKind kind) {
    return kind == TaskKind::DirectAnswer ? "DirectAnswer" : "MultiStep";
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : std::string("(none)"); }

// Text that is blank after trimming counts as absent, so callers have one case to test for a
// missing goal or language.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = utf8_util::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void append(SharedHistory& history, const Message& message) {
    std::lock_guard lk(history.mu);
    history.messages.push_back(message);
}

// The values follow the member order of AiRunFlags, where log_run comes first; reordering that
// struct would silently change both profiles.
constexpr AiRunFlags kLogOnly{true, false, false, false, false, false};
constexpr AiRunFlags kAllFlags{true, true, true, true, true, true};

}  // namespace

// ---- addon messages

void FlowAgentChat::remove_addon_messages(SharedHistory& history, const Messages& addon) {
    if (addon.empty()) return;
    std::lock_guard lk(history.mu);
    // Messages are matched by value, not position, so the removal still works after others were
    // added or taken out in between.
    std::erase_if(history.messages,
                  [&](const Message& m) { return std::find(addon.begin(), addon.end(), m) != addon.end(); });
}

awaitable<std::string> FlowAgentChat::build_status_message(
    std::optional<SystemInfoService::MachineFacts> facts) const {
    SystemInfo info;
    // Facts gathered earlier are handed over to be used up; without them the service is asked from
    // scratch.
    if (facts) info = co_await parts_.system->system_info(std::move(*facts));
    else info = co_await parts_.system->system_info();
    std::string text = "[Operating System Status]" + json::to_text(info);
    const auto language = co_await parts_.config->select_system_language();
    text += "\n[App Language]";
    text += prompts::language_name(static_cast<std::int32_t>(language));
    const auto local = parts_.devices->select_local_device();
    {
        // The block ends the read of the device row before the coroutine returns. The profile is
        // shown only if something is left after trimming.
        auto row = local.read();
        if (row->profile) {
            const auto profile = utf8_util::trim(*row->profile);
            if (!profile.empty()) text += fmt::format("\n[Host Profile device_id=000000]\n{}", profile);
        }
    }
    co_return text;
}

std::string FlowAgentChat::format_time(std::int64_t now_ms) {
    static constexpr std::string_view kWeekdays[] = {"星期日", "星期一", "星期二", "星期三",
                                                     "星期四", "星期五", "星期六"};
    // TZ may change while the process runs (tests set it); localtime_r alone
    // does not look again.
    ::tzset();
    // Rounds down for times before 1970 as well: -1 ms gives (-1 - 999) / 1000 = -1 second, where
    // plain division would give 0.
    const std::time_t secs = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    const long offset = tm.tm_gmtoff;
    // The sign is split off first so that hours and minutes are both taken from a positive number:
    // an offset of -12600 seconds gives 210 minutes and prints as -03:30.
    const long abs_min = (offset < 0 ? -offset : offset) / 60;
    const std::string zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
    // Seconds since local midnight choose the part of the day; the limits are 06:00, 09:00, 12:00,
    // 14:00, 18:00 and 23:00. The lower limit belongs to the later part, so 09:00:00 is 43200 >
    // 32400 and falls in the third, and the night label covers both ends of the day.
    const int t = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    std::string_view part;
    if (t < 21600) part = "深夜";
    else if (t < 32400) part = "清晨";
    else if (t < 43200) part = "上午";
    else if (t < 50400) part = "午间";
    else if (t < 64800) part = "下午";
    else if (t < 82800) part = "晚间";
    else part = "深夜";
    return fmt::format("[Current Time]{} {} (UTC{}) \u00b7 {} (需要精确时刻时用系统命令查询)", date,
                       kWeekdays[tm.tm_wday], zone, part);
}

// Whole units are cut, not rounded: 9000000 ms is 2.5 hours and reads as 2, and 47 hours read as 1
// day.
std::string FlowAgentChat::format_gap(std::int64_t gap_ms) {
    if (gap_ms < 3600000) return "不到 1 小时";
    if (gap_ms < 86400000) return fmt::format("约 {} 小时", gap_ms / 3600000);
    return fmt::format("约 {} 天", gap_ms / 86400000);
}

awaitable<std::optional<std::string>> FlowAgentChat::resolve_last_chat_gap(std::string req_id) const {
    std::string item_id;
    {
        // Only the last turn's item id is taken out; the block lets go of the session entry before
        // the database is awaited.
        auto entry = parts_.sessions->get(req_id);
        if (!entry) co_return std::nullopt;
        auto turns = entry->turns();
        if (turns.empty()) co_return std::nullopt;
        item_id = std::move(turns.back().item_id);
    }
    std::optional<std::int64_t> stamp;
    try {
        if (auto row = co_await parts_.items->find_by_id(std::move(item_id))) stamp = row->read()->timestamp;
    } catch (const std::exception&) {
        // An unreadable item only leaves the gap out.
    }
    if (!stamp) co_return std::nullopt;
    const std::int64_t gap = time_util::now_millis() - *stamp;
    // Short pauses are not worth telling the model, so only gaps of at least kGapMinMs produce
    // text.
    if (gap < kGapMinMs) co_return std::nullopt;
    co_return format_gap(gap);
}

awaitable<std::string> FlowAgentChat::build_time_message(std::string req_id) const {
    std::string text = format_time(time_util::now_millis());
    if (auto gap = co_await resolve_last_chat_gap(std::move(req_id))) text += "\n距上次对话: " + *gap;
    co_return text;
}

// Appends the turn's extra messages to the history and returns the same list, which the caller
// needs for taking them out again with remove_addon_messages. The optional status function
// supplies a status begun elsewhere; without it the status is built here.
awaitable<FlowAgentChat::Messages> FlowAgentChat::build_addon_messages(std::string req_id, std::string message,
                                                                       std::shared_ptr<SharedHistory> history,
                                                                       std::function<Task<std::string>()> status) const {
    Messages addon;
    auto add_message = [&](Message m) {
        append(*history, m);
        addon.push_back(std::move(m));
    };
    auto add = [&](std::string text) { add_message(Message::user(text)); };
    std::optional<std::string> failure;
    std::exception_ptr error;
    try {
        // The status comes first in the history but is taken last: the rest
        // is built while a status begun earlier is still being read.
        std::string time = co_await build_time_message(req_id);
        auto targets =
            co_await referenced_targets::build_referenced_targets_message(message, *parts_.devices, *parts_.groups);
        auto servers = chat_reference_inject::build_referenced_mcp_servers_message(message, *parts_.mcp);
        auto prompts = co_await chat_reference_inject::build_referenced_prompt_messages(message, *parts_.mcp);
        std::string text;
        if (status) text = co_await status();
        else text = co_await build_status_message();
        // Nothing is appended until the awaits above have succeeded. The order here is the order
        // the model reads: status, time, targets, servers, prompts.
        add(std::move(text));
        add(std::move(time));
        if (targets) add(std::move(*targets));
        if (servers) add(std::move(*servers));
        for (auto& m : prompts) add_message(std::move(m));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // What this build appended must not stay to be saved as memory.
        remove_addon_messages(*history, addon);
        std::rethrow_exception(error);
    }
    co_return addon;
}

// ---- the turn

std::optional<RouterDecision> FlowAgentChat::restore_scene(const std::string& req_id) const {
    // Gives the decision saved by an earlier turn so that the router can be skipped, or none when
    // the router has to decide. The result carries no title, since only a routed turn names the
    // chat.
    auto entry = parts_.sessions->get(req_id);
    if (!entry) return std::nullopt;
    const auto origin = entry->context->origin;
    // Sessions with these origins do not restore a scene, so their turns go through the router.
    if (origin == 0 || origin == 3 || origin == 4 || origin == 5) return std::nullopt;
    const auto scene = entry->scene();
    entry.reset();
    // A scene without a language is not usable, because apply_language refuses a decision that has
    // none.
    if (!scene || !scene->language) return std::nullopt;
    RouterDecision d;
    // run stores the numeric value of TaskKind in the scene, so these numbers must stay in step
    // with that enum; an unknown one throws.
    if (scene->task_kind == 0) d.task_kind = TaskKind::DirectAnswer;
    else if (scene->task_kind == 1) d.task_kind = TaskKind::MultiStep;
    else throw Error(fmt::format("unknown scene task_kind: {}", scene->task_kind));
    spdlog::info("[ai] req_id={} 还原现场 task_kind={} goal={} language={}", req_id, task_kind_name(d.task_kind),
                 or_none(scene->goal), *scene->language);
    d.goal = scene->goal;
    d.language = scene->language;
    return d;
}

void FlowAgentChat::emit_status(const std::string& req_id) const {
    // The status is addressed by chat, so a request without a chat id sends none.
    auto chat_id = parts_.sessions->chat_id(req_id);
    if (!chat_id) return;
    parts_.agents->handler_agent_event(RespEventAgent::status(RespAgentStatus::stage_of(req_id, "routing")),
                                       std::move(*chat_id));
}

// Starts building the main agent while the router is still deciding, to save that time if the task
// turns out to need it. Returns a slot that fills later, or null when the executor is not a
// serving one, in which case run builds the agent itself.
std::shared_ptr<FlowAgentChat::BuiltMain> FlowAgentChat::bind_main_beside_router(
    const std::string& req_id, const boost::asio::any_io_executor& ex) const {
    // Queued behind the router's opening, which hands its request on before
    // it first waits; on one thread it is done long before the router answers,
    // and the slot is read on that thread only.
    if (!runtime::is_serving(ex)) return nullptr;
    auto slot = std::make_shared<BuiltMain>();
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame. Captures would die with the lambda while the detached build was still
    // running.
    auto build = [](std::shared_ptr<AgentMain> main, std::string req_id,
                    std::shared_ptr<BuiltMain> slot) -> awaitable<void> {
        bool bound = true;
        try {
            main->bind_tools(req_id);
        } catch (...) {
            // The main agent's own build meets the same failure.
            bound = false;
        }
        // Until this assignment the slot has neither agent nor error, and run treats it like a
        // failed build. If the direct agent is chosen, the result is dropped with the slot's last
        // owner.
        if (bound) *slot = co_await build_clone(std::move(main), std::move(req_id));
    };
    // Posted: a spawn from here would start at once, ahead of the router.
    boost::asio::post(ex, [ex, build, main = parts_.main, req_id, slot] {
        boost::asio::co_spawn(ex, build(main, req_id, slot), boost::asio::detached);
    });
    return slot;
}

template <class Agent>
awaitable<FlowAgentChat::BuiltAgent<Agent>> FlowAgentChat::build_clone(std::shared_ptr<Agent> role,
                                                                      std::string req_id) {
    // The clone shares the role's services and lives as long as the run context.
    BuiltAgent<Agent> built;
    // Returns either an agent with its clone or an error, not both, so a failure can wait in a
    // slot until somebody needs the result.
    try {
        auto clone = std::make_shared<const Agent>(*role);
        built.agent.emplace(co_await clone->build_ai_agent(std::move(req_id)));
        built.clone = std::move(clone);
    } catch (...) {
        // A throw after the agent was placed would leave it beside the error, so it is cleared.
        built.agent.reset();
        built.error = std::current_exception();
    }
    co_return built;
}

template <class Output, class Agent>
awaitable<Output> FlowAgentChat::run_agent_stream(std::shared_ptr<Agent> agent, Profile profile, std::string req_id,
                                                  std::string prompt, std::vector<kiln_core::UserContent> images,
                                                  std::shared_ptr<SharedHistory> history, Messages addon,
                                                  CancellationToken cancel) const {
    // Passes a copy of req_id, since the id is needed again for the run. This is the path for
    // agents that were not built ahead, and here a build error is thrown on.
    auto built = co_await build_clone(std::move(agent), req_id);
    if (built.error) std::rethrow_exception(built.error);
    co_return co_await run_built_stream<Output>(std::move(built.clone), std::move(*built.agent), std::move(profile),
                                                std::move(req_id), std::move(prompt), std::move(images),
                                                std::move(history), std::move(addon), std::move(cancel));
}

template <class Output, class Agent>
awaitable<Output> FlowAgentChat::run_built_stream(std::shared_ptr<const Agent> clone, kiln_agent::Agent built,
                                                  Profile profile, std::string req_id, std::string prompt,
                                                  std::vector<kiln_core::UserContent> images,
                                                  std::shared_ptr<SharedHistory> history, Messages addon,
                                                  CancellationToken cancel) const {
    auto chat_id = parts_.sessions->chat_id(req_id);
    // The builder holds the clone, and the context holds the builder, so the clone outlives the
    // coroutine that made it and can build the agent again in with_rebuilt_agent.
    auto builder = std::make_shared<const AgentBuildFn>(
        [clone](const std::string& id) { return clone->build_ai_agent(id); });
    auto ctx = std::make_shared<AiRunContext>(
        AiRunContext::make(req_id, std::move(built), std::move(prompt), profile.flags, profile.max_turns,
                           std::move(history), profile.tool_concurrency, std::move(chat_id), std::move(builder),
                           std::move(addon), std::move(cancel))
            .with_prompt_images(std::move(images)));
    co_return co_await parts_.runner->run_stream<Output>(std::move(ctx), profile.role);
}

// Used when routing fails: the multi-step path with the system language, and no goal or title.
// classify also borrows its language when the router names none.
awaitable<RouterDecision> FlowAgentChat::fallback_decision() const {
    RouterDecision d;
    d.task_kind = TaskKind::MultiStep;
    d.language = std::string(prompts::language_name(static_cast<std::int32_t>(co_await parts_.config->select_system_language())));
    co_return d;
}

awaitable<std::shared_ptr<FlowAgentChat::BuiltRouter>> FlowAgentChat::build_router(std::string req_id) const {
    // A failed build does not throw here; it travels in the error member until classify rethrows
    // it inside its own try and falls back.
    co_return std::make_shared<BuiltRouter>(co_await build_clone(parts_.router, std::move(req_id)));
}

// Can run ahead of the turn, so a failed restore is kept in the result for run to rethrow.
// Otherwise the result holds a restored decision or a built router.
awaitable<FlowAgentChat::Routing> FlowAgentChat::prepare_routing(std::string req_id) const {
    Routing routing;
    try {
        routing.restored = restore_scene(req_id);
    } catch (...) {
        routing.restore_error = std::current_exception();
        co_return routing;
    }
    if (routing.restored) co_return routing;
    routing.router = co_await build_router(std::move(req_id));
    co_return routing;
}

awaitable<RouterDecision> FlowAgentChat::classify(std::string req_id, std::string prompt, Messages addon,
                                                  std::shared_ptr<SharedHistory> history, CancellationToken cancel,
                                                  std::shared_ptr<BuiltRouter> router) const {
    // The empty decision is a mere placeholder: run tests the same token right after this call and
    // stops before using it.
    if (cancel.is_cancelled()) co_return RouterDecision{};
    // The router works on its own shortened copy, so what its run adds does not reach the turn's
    // history. The lock covers only the copying.
    auto own = std::make_shared<SharedHistory>();
    {
        std::lock_guard lk(history->mu);
        own->messages = slim_history(history->messages, kRouterHistory);
    }
    std::optional<RouterDecision> decision;
    std::optional<std::string> failure;
    try {
        // A router prepared in advance is used as it is; otherwise one is built now.
        if (!router) router = co_await build_router(req_id);
        if (router->error) std::rethrow_exception(router->error);
        decision = co_await run_built_stream<RouterDecision>(
            std::move(router->clone), std::move(*router->agent), Profile{AgentRole::Router, 2, 1, kLogOnly}, req_id,
            std::move(prompt), {}, std::move(own), std::move(addon), std::move(cancel));
    } catch (const std::exception& e) {
        // Only the text is kept, because the fallback has to be awaited and co_await is not
        // allowed inside a catch handler.
        failure = e.what();
    }
    if (failure) {
        spdlog::warn("[ai] 分流失败, 回退 MultiStep 继续执行 req_id={} err={}", req_id, *failure);
        co_return co_await fallback_decision();
    }
    // Fills in an absent language only; the router's other choices stand.
    if (!decision->language) decision->language = (co_await fallback_decision()).language;
    co_return std::move(*decision);
}

// A decision without a title, or a request without a chat, is left alone. A failed rename is
// logged and does not spoil the answer running beside it.
awaitable<void> FlowAgentChat::apply_title(std::string req_id, RouterDecision decision) const {
    if (!decision.title) co_return;
    auto chat_id = parts_.sessions->chat_id(req_id);
    if (!chat_id) co_return;
    std::optional<std::string> failure;
    try {
        co_await parts_.chats->rename(*chat_id, *decision.title);
    } catch (const std::exception& e) {
        failure = loggable(e);
    }
    if (failure) {
        spdlog::warn("[ai] 写入会话标题失败 req_id={} chat_id={} error={}", req_id, *chat_id, *failure);
    }
}

void FlowAgentChat::apply_language(const std::string& req_id, SharedHistory& history, Messages& addon,
                                   const RouterDecision& decision) const {
    // A blank language is treated as missing and throws, which run holds back until the title has
    // been written.
    const auto language = trimmed(decision.language);
    if (!language) throw Error(fmt::format("分流未给出 language req_id={}", req_id));
    Message message = Message::user(prompts::output_language_fixed_text(*language));
    append(history, message);
    // The message goes into both the history and the caller's addon list, so it can be removed
    // with the rest of that list later. The session gets the list only once it is complete.
    addon.push_back(std::move(message));
    parts_.sessions->set_addon_messages(req_id, addon);
}

Message FlowAgentChat::goal_message(std::string_view goal) { return Message::user(std::string(kGoalMark) + std::string(goal)); }

// A goal is a user message with at least one text part that begins with the mark; assistant
// messages do not count, even if they quote it.
bool FlowAgentChat::is_goal_message(const Message& message) {
    const auto* user = std::get_if<kiln_core::UserMessage>(&message);
    if (!user) return false;
    return std::any_of(user->content.begin(), user->content.end(), [](const kiln_core::UserContent& part) {
        const auto* text = std::get_if<kiln_core::Text>(&part);
        return text && text->text.starts_with(kGoalMark);
    });
}

// Leaves at most one goal for the model: old ones are taken out of the stored turns and the live
// history before the new one is added. A decision without a goal therefore clears the previous
// one. Unlike the language message, the goal does not join the addon list.
void FlowAgentChat::apply_goal(const std::string& req_id, SharedHistory& history,
                               const RouterDecision& decision) const {
    const auto goal = trimmed(decision.goal);
    spdlog::info("[ai] req_id={} task_kind={} goal={} title={}", req_id, task_kind_name(decision.task_kind),
                 or_none(goal), or_none(decision.title));
    auto turns = parts_.sessions->turns(req_id);
    for (auto& turn : turns) {
        // Stored turns hold raw JSON, so each message has to be decoded before it can be tested.
        std::erase_if(turn.messages, [](const nlohmann::json& stored) {
            try {
                return is_goal_message(json::from_value<Message>(json::Value(stored)));
            } catch (const std::exception&) {
                return false;  // not a message the model reads: no goal either
            }
        });
    }
    parts_.sessions->set_turns(req_id, std::move(turns));
    // Removing and adding happen under one lock, so others who take it do not see the history with
    // two goals or between goals.
    std::lock_guard lk(history.mu);
    std::erase_if(history.messages, is_goal_message);
    if (goal) history.messages.push_back(goal_message(*goal));
}

// Decides, records the decision, then answers. addon is held by reference across the awaits, so
// the caller must keep it alive until the coroutine ends; it gains the language message on the
// way.
awaitable<void> FlowAgentChat::run(std::string req_id, std::string prompt, std::vector<kiln_core::UserContent> images,
                                   std::shared_ptr<SharedHistory> history, Messages& addon,
                                   CancellationToken cancel, std::optional<Routing> routing) const {
    if (!routing) routing = co_await prepare_routing(req_id);
    // A failure kept by prepare_routing surfaces here, before the router or an answer has started.
    if (routing->restore_error) std::rethrow_exception(routing->restore_error);
    std::optional<RouterDecision> decision = std::move(routing->restored);
    std::optional<RouterDecision> routed;
    std::shared_ptr<BuiltMain> main_built;
    if (!decision) {
        emit_status(req_id);
        main_built = bind_main_beside_router(req_id, co_await boost::asio::this_coro::executor);
        decision = co_await classify(req_id, prompt, addon, history, cancel, std::move(routing->router));
        // Set only when the router ran, which is what later decides whether a title is written. It
        // is a separate copy, as decision is still read below.
        routed = decision;
    }
    // The router's title is written beside the answer, so its commit holds back
    // no delta; a turn that stops before the answer still gets it.
    std::exception_ptr stopped;
    if (!cancel.is_cancelled()) {
        try {
            // The scene is saved first, so restore_scene can find the decision on a later turn.
            // The language and goal messages must be in the history before the answer reads it.
            parts_.sessions->set_scene(req_id,
                                       entity::ai_chat_memory::ChatScene{static_cast<std::int16_t>(decision->task_kind),
                                                                         decision->goal, decision->language});
            apply_language(req_id, *history, addon, *decision);
            apply_goal(req_id, *history, *decision);
        } catch (...) {
            // Held instead of thrown on, because the title below must be awaited, which a catch
            // handler does not allow.
            stopped = std::current_exception();
        }
    }
    if (stopped || cancel.is_cancelled()) {
        if (routed) co_await apply_title(req_id, std::move(*routed));
        if (stopped) std::rethrow_exception(stopped);
        co_return;
    }
    const Profile main_profile{AgentRole::Main, 100, 4, kAllFlags};
    // Assigning the awaitable does not start it; the coroutine body first runs when it is awaited
    // as a task below.
    awaitable<std::string> answer;
    if (decision->task_kind != TaskKind::MultiStep) {
        answer = run_agent_stream<std::string>(parts_.direct, Profile{AgentRole::Direct, 10, 2, kAllFlags}, req_id,
                                               std::move(prompt), std::move(images), std::move(history), addon,
                                               std::move(cancel));
    } else if (main_built && main_built->agent) {
        // Uses the agent built beside the router. A null slot, a failed build or one not yet
        // finished takes the last branch, which builds afresh and reports its own error.
        answer = run_built_stream<std::string>(std::move(main_built->clone), std::move(*main_built->agent),
                                               main_profile, req_id, std::move(prompt), std::move(images),
                                               std::move(history), addon, std::move(cancel));
    } else {
        answer = run_agent_stream<std::string>(parts_.main, main_profile, req_id, std::move(prompt),
                                               std::move(images), std::move(history), addon, std::move(cancel));
    }
    // The tasks must return nothing, so the answer's text is dropped here. The awaitable is a
    // parameter and not a capture, so the wrapper's own frame keeps it alive.
    auto unvalued = [](awaitable<std::string> run) -> awaitable<void> { (void)co_await std::move(run); };
    auto executor = co_await boost::asio::this_coro::executor;
    // The answer starts first: the title's write then runs while the model
    // request is out, not ahead of it.
    std::vector<WhenAllTask> tasks;
    tasks.push_back(WhenAllTask{executor, unvalued(std::move(answer))});
    if (routed) tasks.push_back(WhenAllTask{executor, apply_title(req_id, std::move(*routed))});
    auto errors = co_await when_all(std::move(tasks));
    // Errors come back as a list, and the first is passed on as the failure of the turn; failed
    // title writes were already logged by apply_title.
    if (!errors.empty()) std::rethrow_exception(errors.front());
}

// The methods above use the members of parts_ without null checks, so a service added to Parts has
// to be filled in here as well.
VELMORA_COMPONENT(FlowAgentChat, 769, [](AppRegistry& app) {
    FlowAgentChat::Parts p;
    p.main = app.require<AgentMain>();
    p.router = app.require<AgentRouter>();
    p.direct = app.require<AgentDirect>();
    p.runner = app.require<AiStreamRunner>();
    p.agents = app.require<AgentService>();
    p.groups = app.require<GroupService>();
    p.devices = app.require<DeviceService>();
    p.config = app.require<ConfigService>();
    p.mcp = app.require<McpClientPool>();
    // The agents look the pool up later as their tool source.
    (void)app.require<McpToolSource>();
    p.chats = app.require<AiChatService>();
    p.items = app.require<AiChatItemService>();
    p.system = app.require<SystemInfoService>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<FlowAgentChat>(std::move(p));
});

}  // namespace velmora
