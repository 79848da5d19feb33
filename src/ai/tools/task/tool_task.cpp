/*
 * Hands a piece of work to a nested agent and gives the calling model its report. call() validates
 * the arguments, files a TaskEntry, opens a nested session, builds the prompt and spawns
 * run_subagent() detached, then waits in the coordinator's join. The TaskEntry is what both sides
 * share: run_subagent() writes the end state and text into it, and call() reads them if the task
 * ends in time. If the join detaches first, call() answers with a notice, and run_subagent() later
 * pushes the result to the chat itself. Cancelling the run reaches the task through a linked
 * token.
 */
#include "ai/tools/task/tool_task.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "ai/agent/agent_base.hpp"
#include "ai/hook/subagent_hooks.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/task/subagent_prompt.hpp"
#include "ai/task/subagent_push.hpp"
#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_result.hpp"
#include "ai/task/task_session.hpp"
#include "ai/task/task_signal.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora {
// The call id arrives under "__internal_call_id". It is absent from parameters(), so the model is
// not told about it, yet call() refuses to work without it.
VELMORA_JSON(ToolTaskArgs, (title, prompt, scope, internal_call_id))
VELMORA_JSON_OPTIONS(ToolTaskArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTaskArgs);

namespace velmora {

namespace asio = boost::asio;
using Messages = std::vector<kiln_core::Message>;

namespace {

// Seconds that call() lets the join wait. Atomic because the setter may run while calls read it; a
// change affects joins started afterwards.
std::atomic<std::uint64_t> g_limit_secs{240};

// Messages are recognised by this prefix, so it has to match the text that opens them in the
// history.
constexpr std::string_view kLanguageMark = "[输出语言]";

bool starts_with_text(const kiln_core::UserMessage& m, std::string_view mark) {
    // One matching text part is enough; parts of other kinds are skipped, and the mark must stand
    // at the very start of a part.
    return std::any_of(m.content.begin(), m.content.end(), [&](const kiln_core::UserContent& part) {
        const auto* text = std::get_if<kiln_core::Text>(&part);
        return text && text->text.starts_with(mark);
    });
}

// The calling run's output-language messages: the sub-agent answers in the same language.
Messages language_messages(SharedHistory& history) {
    Messages out;
    // Copies are made under the lock, so the nested run can use them while the caller's history
    // goes on changing.
    std::lock_guard lk(history.mu);
    for (const auto& m : history.messages) {
        const auto* user = std::get_if<kiln_core::UserMessage>(&m);
        if (user && starts_with_text(*user, kLanguageMark)) out.push_back(m);
    }
    return out;
}

// Whether the conversation's last assistant message says something.
bool ends_with_report(SharedHistory& history) {
    std::lock_guard lk(history.mu);
    // Walks back to the nearest assistant message and lets it alone decide. If an early message
    // says "plan" but the last one holds just a tool call, the result is false; user messages
    // after it are passed over, and a history without assistant messages also gives false.
    for (auto it = history.messages.rbegin(); it != history.messages.rend(); ++it) {
        const auto* assistant = std::get_if<kiln_core::AssistantMessage>(&*it);
        if (!assistant) continue;
        return std::any_of(assistant->content.begin(), assistant->content.end(), [](const kiln_core::AssistantContent& c) {
            const auto* text = std::get_if<kiln_core::Text>(&c);
            return text && !utf8_util::trim(text->text).empty();
        });
    }
    return false;
}

// Everything the detached coroutine needs, held here because it may outlive the call() that
// started it. call() fills it by position, so the order of the fields matters.
struct SubagentRun {
    ToolTask::Parts parts;
    AiTaskRun nested;
    std::string message;
    Messages language;
    std::shared_ptr<SubagentRunAddon> addon;
    TaskEntryRef task;
    RunContextRef caller;
    std::optional<std::string> parent_item;
    CancellationToken ended;  // ends the task token's link to the run's
    ChatHold hold;            // past its nested request, the run still reports to the chat
};

// Turns an exception into an empty result plus its text in failure. The references stay valid
// because run_subagent() awaits this directly and owns what they refer to.
asio::awaitable<std::optional<std::string>> run_once(const SubagentRun& r, std::string prompt, std::string& failure) {
    std::optional<std::string> text;
    try {
        text = co_await r.parts.session->run_with_addon(r.nested, r.parts.main, std::move(prompt), r.language, r.addon);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    co_return text;
}

// The sub-agent from its first run to its reported end; never fails as such.
asio::awaitable<void> run_subagent(SubagentRun r) {
    std::string failure;
    auto text = co_await run_once(r, r.message, failure);
    // A run that succeeded but closed without text is asked once more for its report. The second
    // result replaces the first, so if the follow-up throws, the task ends as Failed.
    if (text && !r.task->cancel.is_cancelled() && !ends_with_report(*r.nested.history)) {
        spdlog::info("[ai] 子代理最后一轮没有正文, 补问一次要报告 task_id={}", r.task->task_id);
        failure.clear();
        text = co_await run_once(r, std::string(ToolTask::kFollowUp), failure);
    }
    // Tested first, because a cancelled run may have thrown or may have returned text, and either
    // way it must count as Cancelled.
    if (r.task->cancel.is_cancelled()) {
        r.task->finish(TaskEntryState::Cancelled, "exit_code=cancelled");
    } else if (!text) {
        // The failure carries the cause and what the sub-agent had produced so far, so the caller
        // need not start from nothing.
        r.task->finish(TaskEntryState::Failed,
                       fmt::format("{}: {}\n{}", "[task] subagent execution failed", failure,
                                   task_result::partial_text(*r.task, ToolTask::kTraceLines)));
    } else {
        r.task->finish(TaskEntryState::Done, std::move(*text));
    }
    // The end state is already set at this point, so trouble in closing or pushing is logged and
    // does not change the task's result.
    try {
        r.parts.session->close_nested(r.nested);
        // A call still waiting reports the end on its own card: one done event.
        if (r.task->background()) task_result::push_result(*r.parts.agents, *r.caller, r.parent_item, *r.task);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 子代理收尾失败 task_id={} error={}", r.task->task_id, loggable(e));
    }
    // Outside the try, so the link to the run's token is released even when the clean-up failed.
    r.ended.cancel();
}

}  // namespace

std::uint64_t ToolTask::limit_secs() { return g_limit_secs.load(); }
void ToolTask::set_limit_secs_for_test(std::uint64_t secs) { g_limit_secs.store(secs); }

// Prose for the model that has to agree with call(): for instance, it says a sub-agent cannot
// dispatch another task, which call() enforces.
std::string ToolTask::description() const {
    return "派出一个子任务代理，把一段可以独立完成的工作隔离到自己的上下文里做完再交报告。子代理和你是同一套能力：同样的工具"
           "（可以查代码、读文档、改文件、跑命令、操作远程设备）、同样的审批档位，需要审批的操作会直接弹给用户点允许或跳过，你不需要"
           "替它审批；它看不到本会话历史，也不能再派 task。适合交出去的：展开读很多文件、会产生大量中间上下文的调查；边界清楚、能自己"
           "验证收尾的独立子任务（改一个模块并跑通测试、整理一份文档、批量处理一类文件）。可同时派出多个分头做：同一批里有一个先交报告"
           "后，其余的很快会转后台并把 task_id 交给你，先消化到手的报告，再用 task_wait 等剩下的。**分头派时每个子代理都要传 title"
           "（各自不同的短标题）和 scope（限定它负责的目录）**：没有 title 界面上几条会长得一模一样分不清；没有 scope 它在自己模块里搜"
           "不到东西就会去翻别的模块。scope 里的目录必须真实存在（先用 code_map 或列目录确认过），写错一个路径子代理会反复撞墙。prompt "
           "必须自包含：目标、已知线索（路径/关键词/落点）、期望产出、验收或停止条件；一次只派一条主线，不要把五六个互不相关的事塞给"
           "同一个子代理。查代码时不要写精读或通读，子代理默认假设驱动、够回答就收；也不要替它规定工具顺序（例如「先 code_map 再 "
           "code_search」），选哪个工具由它自己判断。用户消息里的 @[localpath] 长文/附件必须用本工具，并在 prompt 里写明需要通读该"
           "文件。普通小文件仍直接 file_read。";
}

kiln_agent::Value ToolTask::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"title",
           {{"type", "string"},
            {"description", "这个子任务的短标题，语言遵循 [输出语言]。分头派多个子代理时必须各自不同，否则界面上分不清谁在做什么"}}},
          {"prompt",
           {{"type", "string"},
            {"description",
             "自包含的子任务：目标、已知线索（路径/关键词/落点）、期望产出、验收或停止条件。若是 @[localpath] 长文，写明路径、"
             "用户问题，并要求从文件头分页读（limit 约 200）后交精炼结论"}}},
          {"scope",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description",
             "子任务范围的绝对路径列表，写目录不要写文件（文件会被折算成所在目录），目录必须真实存在。只要任务限定在某个模块/子目录"
             "（例如只改 gather），就必须传：子代理的工具会被程序限制在这些目录内，越界的调用直接被挡回。prompt 里引用到的符号所在"
             "文件也要在范围内，否则子代理搜不到只能报未找到。只有通读单个文件或确实需要跨全仓时才可省略"}}}}},
        {"required", {"prompt"}},
    });
}

asio::awaitable<std::string> ToolTask::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    // Copied out of the context, as the detached job keeps its own reference to the run. The line
    // above has to come first, since the pointer is dereferenced unchecked.
    RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    // Argument checks come before the task is filed, so a rejected call leaves no entry in the
    // registry.
    if (utf8_util::trim(args.prompt).empty()) throw AiToolError::execution("prompt is empty");
    // A scope the model names meets the file tools' guard, as each of its paths would.
    for (const auto& s : args.scope.value_or(std::vector<std::string>{})) {
        // Blank entries are skipped here and again when the scope is collected below, so [" "]
        // behaves like no scope.
        if (const auto trimmed = utf8_util::trim(s); !trimmed.empty()) PathGuard::ensure_readable(std::string(trimmed));
    }
    // A parent request means the caller is itself a sub-agent, which keeps nesting to one level.
    if (p_.sessions->parent_req_id(run->req_id)) {
        throw AiToolError::execution(
            "a subagent cannot dispatch task; finish this part yourself and describe the rest in your report");
    }
    // Two separate tokens go to the join: this one for the whole run, call_token for this single
    // call.
    const CancellationToken run_token = run->cancel;
    // The runner files the call's token as it shows the call's card, which
    // may come after the call has started: whichever asks first makes it.
    const auto call_token = require_tool_cancel(*p_.sessions, run->req_id, run->run_id, call_id);
    auto session = p_.sessions->get(run->req_id);
    if (!session) throw AiToolError::execution(fmt::format("unknown req_id: {}", run->req_id));
    Messages history;
    {
        // The lock covers just the copy; the background text is built from the copy afterwards.
        std::lock_guard lk(session->messages->mu);
        history = session->messages->messages;
    }
    const std::string background =
        parent_background::parent_background(session->context->message, session->summary(), history);
    const std::string chat_id = session->chat_id();
    // Released together with the history copy, so neither is held through the long wait below.
    session.reset();
    history.clear();
    // Looked up now and carried in the job, for the push that may come after this call has
    // returned.
    auto parent_item = p_.sessions->get_tool_item_id(run->req_id, call_id);

    // The task's token follows the calling run's, not the call's: a task in
    // the background outlives its call.
    const CancellationToken ended;
    // Gets a child of the run's token. The same `ended` goes into the job, so whoever finishes the
    // task can cut that link.
    auto task = std::make_shared<TaskEntry>(TaskEntryKind::Subagent, run->req_id, chat_id, id_factory::uuid(), call_id,
                                            args.prompt, child_token(run_token, ended));
    // Filed before the nested session opens, so a failure to open is recorded on the entry too.
    p_.tasks->insert(task);
    std::optional<AiTaskRun> nested;
    std::optional<std::string> open_failure;
    try {
        nested = p_.session->open_nested(run->req_id, task->cancel);
    } catch (const std::exception& e) {
        open_failure = detailed(e);
    }
    // run_subagent() will not start in this case, so its duties fall here: set the end state and
    // release the token link, then report the error.
    if (open_failure) {
        task->finish(TaskEntryState::Failed, *open_failure);
        ended.cancel();
        throw AiToolError::execution(std::move(*open_failure));
    }
    try {
        // Must come before nested is moved into the job, as it reads the nested request id. A
        // failed push is logged and the sub-agent runs regardless.
        p_.push->push_open(*run, call_id, nested->req_id, args.title);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 推送子代理会话事件失败 call_id={} error={}", call_id, loggable(e));
    }

    std::vector<std::string> requested;
    for (const auto& s : args.scope.value_or(std::vector<std::string>{})) {
        const auto trimmed = utf8_util::trim(s);
        if (!trimmed.empty()) requested.emplace_back(trimmed);
    }
    auto dirs = scope_rules::directories_of(requested);
    // The comparison decides only whether to log; dirs is what applies from here on, while the
    // prompt also receives the entries as requested.
    if (dirs.size() != requested.size()) {
        spdlog::info("[ai] scope 含文件条目, 已折算为目录 requested={} dirs={}", requested.size(), debug_list(dirs));
    }
    // Stays empty when the system information cannot be read; the prompt is then built without it
    // and the task is not failed.
    std::optional<subagent_prompt::Environment> environment;
    try {
        const SystemInfo info = co_await p_.system->system_info();
        environment = subagent_prompt::Environment{info.platform_info.os, info.terminal.value_or("未知")};
    } catch (const std::exception&) {
        environment.reset();
    }
    // The directories go in two ways: in the addon for the run, and in the prompt so the sub-agent
    // knows them. The entry ties the run to its task.
    auto addon = std::make_shared<SubagentRunAddon>();
    addon->scope = dirs;
    addon->entry = task;
    // The initialisers follow SubagentRun's field order. The hold is taken here, before the spawn,
    // so there is no gap between this call and the background run.
    SubagentRun job{p_,
                    std::move(*nested),
                    subagent_prompt::build(dirs, requested, environment, background, args.prompt),
                    language_messages(*run->history),
                    std::move(addon),
                    task,
                    run,
                    parent_item,
                    ended,
                    p_.sessions->hold(chat_id)};
    // Detached, so the sub-agent continues when this call returns early; the coroutine owns the
    // job by value.
    asio::co_spawn(runtime::io(), run_subagent(std::move(job)), asio::detached);

    // Returns when the task ends, a token is cancelled or the coordinator lets the call go; the
    // switch below covers these outcomes.
    const auto outcome = co_await p_.coordinator->join(task, run->req_id, run_token, call_token, limit_secs());
    std::string text;
    switch (outcome) {
        case JoinOutcome::Cancelled:
            // The token stops the sub-agent, and the entry gets its end state at once without
            // waiting for it. run_subagent() later reports the same state and text.
            task->cancel.cancel();
            task->finish(TaskEntryState::Cancelled, "exit_code=cancelled");
            text = "exit_code=cancelled";
            break;
        // The task keeps running and stays in the registry, where it can be found by its id.
        case JoinOutcome::Detached: text = task_result::detached_text(*task); break;
        default:
            // A finished report is delivered right here, so its entry is dropped. Failed or
            // cancelled tasks stay filed, and their text is returned the same way.
            if (task->state() == TaskEntryState::Done) p_.tasks->remove(chat_id, task->task_id);
            text = task->result().value_or("");
            break;
    }
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

// Uses the request id that call() gave to the join, so the coordinator's batch for the stopped
// request goes with it.
void ToolTask::on_stop(const std::string& req_id) const { p_.coordinator->remove_batch(req_id); }

kiln_agent::DynamicTool ToolTask::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

asio::awaitable<void> ToolTask::start() {
    // The copy shares the components in Parts with this object.
    p_.manager->register_tool(std::make_shared<ToolTask>(*this));
    co_return;
}

// Parts is filled by name; each component is required from the registry, none is optional.
VELMORA_COMPONENT(ToolTask, 200, [](AppRegistry& app) {
    ToolTask::Parts p;
    p.main = app.require<AgentMain>();
    p.manager = app.require<ToolManager>();
    p.agents = app.require<AgentService>();
    p.tasks = app.require<TaskRegistry>();
    p.session = app.require<AiTaskSession>();
    p.coordinator = app.require<TaskCoordinator>();
    p.push = app.require<SubagentToolPush>();
    p.system = app.require<SystemInfoService>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<ToolTask>(std::move(p));
});

}  // namespace velmora
