#include "ai/tools/shell/tool_local_shell.hpp"
#include "ai/tools/shell/tool_local_shell_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_tty.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/entity/config_ops.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "sandbox/sandbox.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {
VELMORA_JSON(ShellCommandSpec, (command, cwd, title, wake_pattern, resident))
VELMORA_JSON_OPTIONS(ShellCommandSpec, o) { o.defaults({"resident"}); }
VELMORA_JSON(ToolLocalShellArgs, (command, cwd, title, wake_pattern, commands, internal_call_id, tty, resident))
VELMORA_JSON_OPTIONS(ToolLocalShellArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"tty", "resident"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ShellCommandSpec);
VELMORA_JSON_IMPL(velmora::ToolLocalShellArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

njson opt(const std::optional<std::string>& v) { return v ? njson(*v) : njson(nullptr); }

njson spec_json(const ShellCommandSpec& s) {
    njson o = {{"command", s.command}};
    if (s.cwd) o["cwd"] = *s.cwd;
    if (s.title) o["title"] = *s.title;
    if (s.wake_pattern) o["wake_pattern"] = *s.wake_pattern;
    if (s.resident) o["resident"] = true;
    return o;
}

}  // namespace


const std::string& StepContext::chat_id() const { return session->chat_id(); }

Shared<ConfigShell> StepContext::shell_context(const ShellCommandSpec& spec) const {
    ConfigShell cfg;
    cfg.shell_descr = shell;
    cfg.work_dir = spec.cwd;
    cfg.cpu_percent = cpu_percent;
    return Shared<ConfigShell>(std::move(cfg));
}

std::chrono::milliseconds SuperviseTiming::wait_of(std::uint64_t seconds) const {
    const auto cap = static_cast<std::uint64_t>(max_wait.count() / 1000);
    return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, std::max<std::uint64_t>(cap, 1)));
}

ToolLocalShell::ToolLocalShell(Parts parts) : p_(std::move(parts)), state_(std::make_shared<State>()) {}

void ToolLocalShell::set_timing(SuperviseTiming timing) {
    std::lock_guard lock(state_->mu);
    state_->timing = timing;
}

SuperviseTiming ToolLocalShell::timing() const {
    std::lock_guard lock(state_->mu);
    return state_->timing;
}

std::string ToolLocalShell::description() const {
    return fmt::format(
        "在本应用所在宿主机执行命令，支持多行脚本。该宿主机不是任何已登记设备，操作已登记设备一律改用远程执行工具。cwd 指定工作目录，不传用默认。"
        "终端类型以注入的「操作系统运行情况」里给出的为准，命令语法必须严格匹配它。\n"
        "**连续多条命令一次传 commands 数组，不要一条一次来回调用**：一次最多 {0} 条，按顺序串行执行（上一条结束才跑下一条），"
        "整批只请求一次确认，各条的回显按 ===== 序号/总数 ===== 分段返回。某条非零退出、被监督终止或被取消时立即停止，"
        "剩余命令不执行且会列出来；已执行的不回滚。每条命令都是独立进程，cd、export、激活的虚拟环境不会带到下一条；"
        "需要共享环境的步骤写进同一条多行脚本。commands 里每项可单独给 cwd、title、wake_pattern，不给就用顶层的。\n"
        "默认非交互。只有命令确实要等输入（密码、y/N、安装向导、REPL、必须有 TTY 的程序）才用 tty=true：界面会自动打开终端标签页，"
        "返回的是屏幕文本快照和 process_id，之后用 {1} 按 process_id 写入输入（回车写作 \"\\n\"）。tty=true 只能单条，不支持 commands。"
        "快照只是当前屏幕，是否完成以提示符重新出现为准；结果里标着「用户在终端里输入了…」表示用户已在终端里输入过（例如密码），不要再输一遍。\n"
        "需要提权时优先用系统自己的授权对话框（Windows 用 Start-Process -Verb RunAs -Wait，macOS 用带管理员权限的 osascript，"
        "Linux 桌面用 pkexec），没有图形通道时才用 tty=true 跑 sudo；包在里面的真实命令照样会被审查；提权执行后用只读命令回读确认结果。\n"
        "这台机器是用户自己的电脑：不要并行跑重负载，-j 不要超过核数，一次只跑一个重任务，全盘扫描要收窄范围。\n"
        "构建、打包、下载依赖，以及不会自己结束的进程（服务、开发服务器、watcher、tail -f、数据库）都直接原样运行，"
        "不要加 &、nohup 或 start，监督模型会看着实时回显。命令自行结束时返回全部输出和退出码。跑得久的命令有四种去向，由你的声明决定：\n"
        "1. 什么都不声明且能按时结束：能等完就一直等，结束后返回全部输出和退出码；\n"
        "2. 什么都不声明而监督判定它会跑很久：转异步，返回 process_id、进程继续跑（批量里算这条已完成，直接继续下一条），"
        "不挂任务卡、不会叫醒你，只活到本轮结束、收尾时被杀掉；要它的结果就用 {2} 带 wait_seconds 等（相当于 sleep）；\n"
        "3. resident=true：监督判定它已起来后挂到界面任务卡、用户可停，结束不会叫醒你，输出用 {2} 读；\n"
        "4. wake_pattern（正则）：启动后立即挂载、不经监督，输出整行命中正则或进程结束时框架以一条 [后台唤醒] 新消息叫醒你并附上输出，不要轮询；"
        "监控脚本要打印一行与众不同的标志行让正则命中；依赖唤醒的后续步骤不要放在同一批里；没有别的事可做时就结束本轮并说明在等什么。\n"
        "挂载的进程用 {3} 停止，用户也可在界面手动停止，停止后不再唤醒，应用退出时统一关闭。\n"
        "非 tty 模式下被判定为卡死或在等输入时会被终止并返回原因。",
        kMaxCommands, "shell_process_write", "shell_process_log", "shell_process_kill");
}

kiln_agent::Value ToolLocalShell::parameters() const {
    const njson item = {
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "这一条要执行的命令或脚本；必须非交互"}}},
          {"cwd", {{"type", "string"}, {"description", "这一条的工作目录；不传用顶层 cwd"}}},
          {"title", {{"type", "string"}, {"description", "这一条在做什么的短标题，语言遵循 [输出语言]"}}},
          {"resident", {{"type", "boolean"}, {"description", "这一条要跨轮次挂载到任务卡时给 true；不给用顶层的"}}},
          {"wake_pattern",
           {{"type", "string"}, {"description", "这一条要挂载并当唤醒源时的正则；挂上后本条立即转后台并继续下一条"}}}}},
        {"required", {"command"}},
    };
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"title",
           {{"type", "string"},
            {"description", "这条命令在做什么的短标题，语言遵循 [输出语言]。界面上用它标识这一条，长命令不至于只能看到被截断的开头"}}},
          {"cwd",
           {{"type", "string"},
            {"description", "可选工作目录；不传则使用进程默认目录。传了 commands 时作为各项的缺省工作目录"}}},
          {"commands",
           {{"type", "array"},
            {"maxItems", kMaxCommands},
            {"items", item},
            {"description",
             "顺序执行的多条命令，最多 20 条。能预先排好的连续命令优先用它，不要一条一次来回调用；与 command、tty 互斥"}}},
          {"command",
           {{"type", "string"},
            {"description",
             "单条要执行的命令或脚本，与 commands 二选一；语法必须严格匹配操作系统运行情况中终端字段标明的真实终端类型，"
             "不得套用其他终端的语法习惯；tty 为 false 时必须是非交互式命令；耗时任务和常驻服务直接写原始命令，不要自己改成后台运行的写法"}}},
          {"tty",
           {{"type", "boolean"},
            {"description",
             "是否在真实终端里运行以便交互；默认 false，且不能与 commands 同用。为 true 时界面会自动打开一个终端标签页，"
             "你看到的是终端屏幕快照而不是流式回显，只在命令确实需要等待输入（REPL、密码、y/N、安装向导）时用"}}},
          {"resident",
           {{"type", "boolean"},
            {"description",
             "要让进程跨轮次活着时给 true：监督判定它已起来后挂到界面任务卡（用户可停），结束不叫醒你。"
             "不给时跑得久的命令转异步、本轮结束即被杀。传了 wake_pattern 不用再传"}}},
          {"wake_pattern",
           {{"type", "string"},
            {"description",
             "可选正则。传了就表示这条命令要挂载到任务卡并当唤醒源：启动后立即挂载、不经监督，输出中任一整行命中该正则、"
             "或进程结束时，都会以新消息叫醒你。只给真正表示结束或事件发生的标志行，不要给必然出现的词；tty=true 时不支持"}}}}},
    });
}

std::variant<ShellCommandSpec, std::string> ToolLocalShell::normalize_command(const ShellCommandSpec& spec,
                                                                              const Args& top) {
    if (utf8_util::trim(spec.command).empty()) return std::string("command is empty");
    if (spec.wake_pattern && top.tty) return std::string("wake_pattern is not supported with tty=true");
    ShellCommandSpec out;
    out.command = spec.command;
    out.cwd = spec.cwd ? spec.cwd : top.cwd;
    if (out.cwd && !utf8_util::trim(*out.cwd).empty()) {
        // A working folder the model names meets the file tools' guard first.
        try {
            PathGuard::ensure_readable(std::string(utf8_util::trim(*out.cwd)));
        } catch (const AiToolError& e) {
            return e.text();
        }
    }
    out.title = spec.title;
    out.wake_pattern = spec.wake_pattern;
    out.resident = spec.resident || top.resident;
    return out;
}

std::variant<std::vector<ShellCommandSpec>, std::string> ToolLocalShell::resolve_commands(const Args& args) {
    std::vector<ShellCommandSpec> out;
    if (args.commands && !args.commands->empty()) {
        if (args.tty) return std::string("tty=true does not support commands=[...]; run an interactive command on its own");
        if (args.commands->size() > kMaxCommands) {
            return fmt::format("too many commands: {} exceeds {}", args.commands->size(), kMaxCommands);
        }
        for (const auto& item : *args.commands) {
            auto one = normalize_command(item, args);
            if (auto* e = std::get_if<std::string>(&one)) return std::move(*e);
            out.push_back(std::get<ShellCommandSpec>(std::move(one)));
        }
        return out;
    }
    if (!args.command) return std::string("command is empty, or pass commands=[...] to run several commands in order");
    ShellCommandSpec single{*args.command, args.cwd, args.title, args.wake_pattern, args.resident};
    auto one = normalize_command(single, args);
    if (auto* e = std::get_if<std::string>(&one)) return std::move(*e);
    out.push_back(std::get<ShellCommandSpec>(std::move(one)));
    return out;
}

njson ToolLocalShell::confirm_args(const Args& args, const std::vector<ShellCommandSpec>& resolved) {
    if (!args.commands) {
        return njson{{"tty", args.tty},
                     {"resident", args.resident},
                     {"command", opt(args.command)},
                     {"cwd", opt(args.cwd)},
                     {"title", opt(args.title)},
                     {"wake_pattern", opt(args.wake_pattern)},
                     {"__internal_call_id", opt(args.internal_call_id)}};
    }
    njson items = njson::array();
    for (const auto& s : resolved) items.push_back(spec_json(s));
    return njson{{"tty", false},          {"resident", false},          {"command", nullptr},
                 {"cwd", opt(args.cwd)},  {"title", opt(args.title)},   {"wake_pattern", nullptr},
                 {"commands", std::move(items)}, {"__internal_call_id", nullptr}};
}

awaitable<std::string> ToolLocalShell::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    const RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    const CancellationToken run_token = run->cancel;
    auto call_token = p_.sessions->get_tool_cancel(run->req_id, run->run_id, call_id);
    // The run files the call's token when it hands the streamed call on, which may come after the call has
    // started, or under another id; without one only the run's token stops the call.
    for (int i = 0; !call_token && i < 25; ++i) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(boost::asio::use_awaitable);
        call_token = p_.sessions->get_tool_cancel(run->req_id, run->run_id, call_id);
    }
    if (!call_token) {
        spdlog::warn("[ai] tool cancel not found: req_id={} run_id={} call_id={}", run->req_id, run->run_id, call_id);
        call_token = CancellationToken{};
    }
    auto config = co_await p_.config->select_config();
    if (!config) fail("default config is not found");
    if (!config->local_shell_id) fail("local_shell_id is not found");
    const std::string shell_id = *config->local_shell_id;
    auto shell = native_shell_platform()->find_by_shell_id(shell_id);
    if (!shell) fail(fmt::format("shell_id={} not found", shell_id));
    auto session = p_.sessions->get(run->req_id);
    if (!session) fail(fmt::format("unknown req_id: {}", run->req_id));

    auto resolved = resolve_commands(args);
    if (auto* e = std::get_if<std::string>(&resolved)) fail(std::move(*e));
    auto& commands = std::get<std::vector<ShellCommandSpec>>(resolved);

    const json::Value confirm(confirm_args(args, commands));
    co_await p_.conflicts->confirm_before_execute(*run, call_id, std::string(kName), confirm);

    StepContext step{call_id,   shell_id,   std::move(*shell),       run, session, *call_token, run_token,
                     entity::config::resolve_shell_cpu_percent(*config)};
    if (!args.tty) co_return co_await run_batch(step, commands, ctx);
    std::optional<std::string> failure;
    std::string text;
    try {
        text = co_await run_tty(step, commands.front());
    } catch (const AiToolError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(std::move(*failure));
    WrapItems items;
    items.push_back(WrapItem::wrap_item(std::nullopt, text));
    publish_items(ctx, std::move(items));
    co_return text;
}

void ToolLocalShell::on_stop(const std::string& req_id) const {
    std::optional<std::string> chat;
    {
        std::lock_guard lock(state_->mu);
        if (auto it = state_->chats.find(req_id); it != state_->chats.end()) {
            chat = it->second;
            state_->chats.erase(it);
        }
    }
    if (!chat) chat = p_.sessions->chat_id(req_id);
    if (chat) p_.registry->release_transient(*chat);
}

kiln_agent::DynamicTool ToolLocalShell::as_kiln_tool(DonePushRef done) const {
    return ToolBaseOutWrap::wrap(*this, schema_once([this] { return parameters(); }), kBudget, std::move(done),
                                 long_running());
}

awaitable<void> ToolLocalShell::start() {
    p_.manager->register_tool(std::make_shared<ToolLocalShell>(*this));
    // The probe sandbox, made at once beside the rest of the start: the first
    // command waits for it only when it comes sooner.
    runtime::post_blocking([] { (void)sandbox_state(); });
    co_return;
}

VELMORA_COMPONENT(ToolLocalShell, 200, [](AppRegistry& app) {
    ToolLocalShell::Parts p;
    p.wake = app.require<WakeBus>();
    p.manager = app.require<ToolManager>();
    p.config = app.require<ConfigService>();
    p.daemon = app.require<ShellDaemonPush>();
    p.done = app.require<ToolCallDonePush>();
    p.supervise_push = app.require<ToolSupervisePush>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.registry = app.require<LocalShellRegistry>();
    p.supervise = app.require<FlowShellSupervise>();
    p.conflicts = app.require<ToolConflictManager>();
    p.sessions = app.require<ChatSessionCacheManager>();
    p.tty = app.require<LocalShellTty>();
    return std::make_shared<ToolLocalShell>(std::move(p));
});

}  // namespace velmora
