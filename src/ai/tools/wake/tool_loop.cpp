/*
 * Starts and stops background loops that call another tool at an interval. ToolLoopStart::call()
 * checks the arguments, resolves the target, waits for confirmation and makes one call in the
 * foreground. Once that call has returned text, it registers a wake source and hands the
 * LoopRunner to a detached task. ToolLoopStop::call() finds that source again by chat and loop id
 * on the WakeBus and stops it there. Up to the registration a failure or cancel leaves no loop
 * behind, so the order of these steps matters.
 */
#include "ai/tools/wake/tool_loop.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "ai/tools/wake/loop_runner.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// The rename maps the field to the "__internal_call_id" key, the same one LoopRunner writes into
// the arguments of its target.
VELMORA_JSON(ToolLoopStartArgs, (tool, title, args, wake_pattern, interval_seconds, internal_call_id))
VELMORA_JSON_OPTIONS(ToolLoopStartArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
VELMORA_JSON(ToolLoopStopArgs, (loop_id, reason, internal_call_id))
VELMORA_JSON_OPTIONS(ToolLoopStopArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolLoopStartArgs);
VELMORA_JSON_IMPL(velmora::ToolLoopStopArgs);

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using namespace velmora::race_ops;
using njson = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// A pause this long never overflows the timer into an immediate call.
constexpr std::uint64_t kMaxIntervalSeconds = 366ull * 24 * 3600;

// The call's one output item, and its text.
std::string publish_text(kiln_agent::ToolContext& ctx, std::string text) {
    // The item is built from the text without moving it, since the same text is returned to the
    // caller.
    WrapItems items;
    items.push_back(WrapItem::wrap_item(std::nullopt, text));
    publish_items(ctx, std::move(items));
    return text;
}

}  // namespace

// ---- start

std::string ToolLoopStart::description() const {
    return "把一个工具调用变成后台循环监控（后台唤醒源）：框架每隔 interval_seconds 秒用同样的 args 调用一次 tool，返回中任一整行命中 "
           "wake_pattern 正则时，以一条 [后台唤醒] 新消息叫醒你并附上命中的行；某次调用失败也会叫醒你并自动停止。用于不方便写 "
           "shell 脚本自己循环的场景：MCP 浏览器工具盯页面、web_fetch 盯网页、远程只读命令盯状态。目标工具在后台无对话上下文下调用，"
           "只能是 MCP 工具或不依赖对话的工具；本机 shell 监控不要用它，改用 shell_exec 传 wake_pattern 让脚本自己循环。调用时先立即"
           "执行一次并把结果返回给你（用它确认 args 和 wake_pattern 写对了），然后转入后台。启动后没有别的事就收尾并说明在等什么；"
           "目标达成后用 loop_stop 停掉，用户也可在界面停止，停止后不再唤醒。";
}

// "args" is left out of the required list because call() replaces a missing value with an empty
// object. The minimum of 5 seconds is just described here; validate() enforces it.
kiln_agent::Value ToolLoopStart::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "这个监控在盯什么的短标题，语言遵循 [输出语言]，界面上用它标识这一条"}}},
          {"tool", {{"type", "string"}, {"description", "要循环调用的工具名，MCP 工具直接写它的名字"}}},
          {"args", {{"type", "object"}, {"description", "每次调用传给该工具的参数，与直接调用它时相同"}}},
          {"interval_seconds",
           {{"type", "integer"}, {"description", "两次调用的间隔秒数，最小 5；按目标变化的快慢给，不要为了快而设得很小"}}},
          {"wake_pattern",
           {{"type", "string"},
            {"description", "正则；返回文本中任一整行命中就叫醒你。只匹配真正表示变化或到达条件的内容，不要给每次都会出现的词"}}}}},
        {"required", {"title", "tool", "interval_seconds", "wake_pattern"}},
    });
}

// Checks in a fixed order and returns the first problem as text instead of throwing; call() turns
// it into the tool's error. On success the compiled pattern is handed back, so it is compiled once
// and then used for every tick.
std::variant<WakeRegex, std::string> ToolLoopStart::validate(const Args& args) {
    if (utf8_util::trim(args.title).empty()) return std::string("title is empty");
    if (utf8_util::trim(args.tool).empty()) return std::string("tool is empty");
    // Missing and null arguments both pass, as call() writes either as {}; an array or a string is
    // refused.
    if (args.args && !args.args->is_null() && !args.args->raw().is_object()) return std::string("args must be a JSON object");
    // The field's default of 0 is refused here too.
    if (args.interval_seconds < kMinInterval) return fmt::format("interval_seconds must be at least {}", kMinInterval);
    auto compiled = WakeRegex::compile(args.wake_pattern);
    if (auto* e = std::get_if<std::string>(&compiled)) return fmt::format("wake_pattern is not a valid regex: {}", *e);
    return std::get<WakeRegex>(std::move(compiled));
}

// Built-in tools are searched before MCP tools, so a built-in wins when both have the same name.
// The result is a tool object the loop can keep, built without a done reference because the calls
// run outside the model's own turn.
kiln_agent::DynamicTool ToolLoopStart::resolve_tool(const std::string& req_id, const std::string& tool) const {
    // A loop of loops would start another loop at every tick.
    if (tool == kName) fail("loop_start cannot be a loop target");
    // An unknown request is no error at this point; the search just goes on to the MCP tools.
    if (auto session = p_.sessions->get(req_id)) {
        for (const auto& t : session->tools) {
            if (t->wire_name() == tool && t->serves(0)) return t->as_kiln_tool(nullptr);
        }
    }
    std::shared_ptr<const McpToolSource> pool;
    std::optional<std::string> missing;
    // An empty lookup function, a null pool and a lookup that throws all end up in the same
    // variable. fail() is called after the try block, so its own exception does not pass through
    // this handler.
    try {
        pool = p_.mcp ? p_.mcp() : nullptr;
        if (!pool) missing = "McpToolSource component not exists in registry";
    } catch (const std::exception& e) {
        missing = e.what();
    }
    if (missing) fail(std::move(*missing));
    for (auto& t : pool->collect_kiln_tools()) {
        // The raw MCP tool is wrapped with kBudget here, while a built-in comes from its own
        // as_kiln_tool().
        if (t.name() == tool) return ToolBaseOutWrap::wrap(std::move(t), kBudget, nullptr);
    }
    fail(fmt::format("unknown tool: {}", tool));
}

namespace {

// Outside the coroutine: braced initialisers there are miscompiled.
LoopRunner make_runner(std::string args, kiln_agent::DynamicTool target, WakeSource source,
                       std::chrono::milliseconds interval, WakeRegex pattern, const ToolLoopStart::Parts& p,
                       RunContextRef run) {
    // The values follow the declaration order of LoopRunner's members. The last member, calls, is
    // left out on purpose of its default initialiser, which runs prepare() on the args and target
    // set before it; a new member placed in between would shift this list.
    return LoopRunner{std::move(args), std::move(target), std::move(source), interval, std::move(pattern),
                      p.wake,          std::move(run),    p.daemon,          p.sessions};
}

// Writes to an optional so that the caller can tell a finished call from one the race abandoned:
// the latter leaves it empty.
awaitable<void> first_call(const LoopRunner& runner, std::optional<LoopRunner::Result>& out) {
    out = co_await runner.invoke();
}

}  // namespace

// Runs the start sequence from checks to background task. Two tokens matter besides the run's:
// call_token belongs to this call of loop_start, while source.cancel belongs to the loop and also
// covers its first call.
awaitable<std::string> ToolLoopStart::call(Args args, kiln_agent::ToolContext& ctx) const {
    // Checked first because the next line dereferences the stored reference without a test.
    require_run_context(ctx);
    // The reference is copied out of the context, since the runner keeps it after this call has
    // returned.
    const RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    auto checked = validate(args);
    if (auto* e = std::get_if<std::string>(&checked)) fail(std::move(*e));
    WakeRegex pattern = std::get<WakeRegex>(std::move(checked));
    auto call_token = p_.sessions->get_tool_cancel(run->req_id, run->run_id, call_id);
    if (!call_token) {
        fail(fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", run->req_id, run->run_id, call_id));
    }
    auto session = p_.sessions->get(run->req_id);
    if (!session) fail(fmt::format("unknown req_id: {}", run->req_id));
    // Resolved before the confirmation, so an unknown tool name fails without asking for approval.
    auto target = resolve_tool(run->req_id, args.tool);

    // Nothing of the target has run yet; the first call waits until this returns.
    co_await p_.conflicts->confirm_before_execute(*run, call_id, std::string(kName), args);

    const std::string title(utf8_util::trim(args.title));
    const std::string arg_text = args.args && !args.args->is_null() ? args.args->raw().dump() : std::string("{}");
    // The new uuid becomes the loop_id the model gets back and later passes to loop_stop. The
    // runner receives a copy of the source, and the local one stays usable after the runner is
    // moved away.
    auto source = WakeSource::make(WakeSourceKind::Loop, id_factory::uuid(), title, args.wake_pattern, session->context);
    // The cap is applied before the cast and the multiplication, so neither can overflow with the
    // default second: 5 gives 5000 ms, and larger requests end at 31,622,400 seconds.
    LoopRunner runner = make_runner(arg_text, std::move(target), source,
                                    p_.second * static_cast<std::int64_t>(std::min(args.interval_seconds, kMaxIntervalSeconds)),
                                    pattern, p_, run);

    // The first call, raced against this call's token and the run's, examined in that order.
    std::optional<LoopRunner::Result> first;
    std::optional<std::string> broke;
    try {
        auto work = first_call(runner, first);
        auto call_stop = call_token->wait();
        auto run_stop = run->cancel.wait();
        co_await (std::move(call_stop) || std::move(run_stop) || std::move(work));
    } catch (const std::exception& e) {
        broke = e.what();
    }
    // Tested before the error and the result, so a cancelled call is reported as cancelled even
    // when the target failed or returned at the same time.
    if (call_token->is_cancelled() || run->cancel.is_cancelled()) {
        // The abandoned call's token ends whatever the target still does.
        source.cancel.cancel();
        co_return publish_text(ctx, "exit_code=cancelled");
    }
    // With no token cancelled, the race ended by an exception or by a finished call. Storing the
    // exception as Failed therefore leaves the optional filled for the dereference that follows.
    if (broke) first = LoopRunner::Failed{*broke};
    if (auto* failed = std::get_if<LoopRunner::Failed>(&*first)) {
        fail(fmt::format("first call of {} failed, loop not started: {}", args.tool, failed->text));
    }
    // This text goes back to the model and is not tested against the pattern; matching starts with
    // the first background call, one interval later.
    const std::string first_text = std::get<std::string>(*first);

    // Registered before the task is spawned, so the source is already on the bus when the loop
    // first signals or finishes.
    p_.wake->register_source(source);
    // The coroutine takes the runner by value and nobody awaits it, so it goes on after this call
    // returns. From here on the runner is moved from, and the code below reads source instead.
    asio::co_spawn(runtime::io(), LoopRunner::spawn(std::move(runner)), asio::detached);
    p_.daemon->push_daemon_list(source.chat_id);
    co_return publish_text(
        ctx, fmt::format("loop_id={} 循环监控「{}」已转入后台：每 {} 秒调用一次 {}，返回中任一整行命中 /{}/ 时会以 [后台唤醒] "
                         "新消息叫醒你并附上命中的行，调用失败也会叫醒你并自动停止。目标达成后用 {} 停掉它。首次调用返回：\n{}",
                         source.id, title, args.interval_seconds, args.tool, args.wake_pattern, ToolLoopStop::kName,
                         first_text));
}

kiln_agent::DynamicTool ToolLoopStart::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolLoopStart::start() {
    // The registered tool is a copy that shares the components in p_ through their pointers.
    p_.manager->register_tool(std::make_shared<ToolLoopStart>(*this));
    co_return;
}

// ---- stop

std::string ToolLoopStop::description() const {
    return "停止一个由 loop_start 启动的后台循环监控并把它从唤醒源注销，之后它不会再叫醒你。loop_id 来自 loop_start 的返回或 "
           "[后台唤醒] 消息里的 id。目标已达成、监控条件不再需要时调用；本机后台命令用 shell_process_kill 停，不是本工具。";
}

kiln_agent::Value ToolLoopStop::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"loop_id", {{"type", "string"}, {"description", "要停止的循环监控 id"}}},
          {"reason", {{"type", "string"}, {"description", "停止原因，一句话"}}}}},
        {"required", {"loop_id", "reason"}},
    });
}

// Stops a loop of the caller's own chat. The chat comes from the request's session and not from
// the arguments, so the id of another chat's loop fails the lookup.
awaitable<std::string> ToolLoopStop::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    auto session = sessions_->get(run.req_id);
    if (!session) fail(fmt::format("unknown req_id: {}", run.req_id));
    const std::string chat = session->chat_id();
    auto source = wake_->get(chat, args.loop_id);
    // Wake sources of other kinds share the bus, so an id that exists but is not a loop is refused
    // as well.
    if (!source || source->kind != WakeSourceKind::Loop) {
        fail(fmt::format("loop_id={} is not among this chat's running loops", args.loop_id));
    }
    // The source was fetched before the stop, which keeps its title at hand for the reply.
    wake_->stop(chat, args.loop_id);
    daemon_->push_daemon_list(chat);
    co_return publish_text(ctx, fmt::format("已停止循环监控「{}」 loop_id={}（原因：{}），之后它不会再唤醒你", source->title,
                                            args.loop_id, args.reason));
}

kiln_agent::DynamicTool ToolLoopStop::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolLoopStop::start() {
    manager_->register_tool(std::make_shared<ToolLoopStop>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolLoopStart, 200, [](AppRegistry& app) {
    ToolLoopStart::Parts p;
    p.wake = app.require<WakeBus>();
    p.manager = app.require<ToolManager>();
    p.daemon = app.require<ShellDaemonPush>();
    p.sessions = app.require<ChatSessionCacheManager>();
    p.conflicts = app.require<ToolConflictManager>();
    auto* reg = &app;
    // The MCP source is looked up each time a target is resolved, so its absence does not keep
    // this component from being built. The lambda holds a plain pointer, so the registry has to
    // outlive the tool.
    p.mcp = [reg]() -> std::shared_ptr<const McpToolSource> {
        auto pool = reg->get<McpToolSource>();
        if (!pool) throw Error("McpToolSource component not exists in registry");
        return pool;
    };
    return std::make_shared<ToolLoopStart>(std::move(p));
});
VELMORA_COMPONENT(ToolLoopStop, 200, [](AppRegistry& app) {
    auto wake = app.require<WakeBus>();
    auto manager = app.require<ToolManager>();
    auto daemon = app.require<ShellDaemonPush>();
    return std::make_shared<ToolLoopStop>(std::move(wake), std::move(manager), std::move(daemon),
                                          app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
