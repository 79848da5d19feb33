/*
 * Runs one command for the model after a text check and returns its output with an exit line. The
 * path is linear: run() picks the quoting rules from the configured shell, checks the command,
 * spawns it in the sandbox, then races its exit against a timer. A callback fills a shared
 * OutputBuffer meanwhile, which run() reads once the process has ended or been killed. Refusals
 * and timeouts come back as ordinary text, while configuration and spawn errors are thrown as
 * AiToolError. call() wraps run() and publishes the text.
 */
#include "ai/tools/task/tool_shell_readonly.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/tools/task/rule_shell_readonly.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/entity/config_ops.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/child_process.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "sandbox/sandbox.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {
VELMORA_JSON(ToolShellReadonlyArgs, (title, cwd, command))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolShellReadonlyArgs);

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using namespace velmora::race_ops;
using njson = nlohmann::json;

namespace {

// Used for both a rule refusal and an unavailable sandbox. The result is returned, not thrown, so
// the model reads the reason as a normal answer.
std::string not_executed(std::string_view reason) {
    return fmt::format(
        "not executed: {}. This is a read-only shell that only runs whitelisted read-only commands; if changes are "
        "needed, describe them in the report for the main agent.",
        reason);
}

// Both pipes of one command, in arrival order, up to the cap.
struct OutputBuffer {
    // Guards both fields below: append() is driven by the output callback, text() by the coroutine
    // in run().
    std::mutex mu;
    std::string bytes;
    // Stays set once any byte has been dropped.
    bool truncated = false;

    void append(std::string_view chunk) {
        std::lock_guard lock(mu);
        // Cannot wrap below zero, since bytes never grows past kMaxOutput. With 8 bytes of room, a
        // 20-byte chunk keeps its first 8 and sets the flag; a chunk of exactly 8 fills the buffer
        // without setting it.
        const std::size_t room = ToolShellReadonly::kMaxOutput - bytes.size();
        if (chunk.size() > room) truncated = true;
        bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    }
    // The output as the model reads it, with the note of a cut.
    std::string text() {
        std::lock_guard lock(mu);
        // Converted here over the joined bytes, not per chunk, so a character split between two
        // chunks is whole again. The cap can still cut the last one in half, which the lossy
        // conversion absorbs.
        std::string out = utf8_util::to_lossy(bytes);
        if (truncated) out += "\n\u2026(output truncated after 8 MiB)";
        return out;
    }
};

}  // namespace

// Without a ShellDiscover the platform's own one is used, so shells_ does not depend on the caller
// passing one. The limit can be shortened by the caller; the default is kTimeLimit.
ToolShellReadonly::ToolShellReadonly(std::shared_ptr<const ConfigService> config, std::shared_ptr<ToolManager> manager,
                                     std::shared_ptr<const ShellDiscover> shells, std::chrono::milliseconds limit)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      shells_(shells ? std::move(shells) : native_shell_platform()),
      limit_(limit) {}

std::string ToolShellReadonly::description() const {
    // Prose for the model; the decision itself is made by check_readonly. A change to the allowed
    // programs or to kTimeLimit has to be repeated in this text.
    return "在本机执行一条只读命令并返回输出, 不需要审批。用来做代码工具不方便做的事: 列目录清单和文件大小(ls / dir / Get-ChildItem -Recurse -Filter)、"
           "统计规模(wc -l、Measure-Object)、看版本历史(git log / blame / show / diff)、看依赖树(mvn dependency:tree、gradle dependencies、cargo tree)、"
           "看文件类型和哈希。只放行白名单里的只读命令: rg/grep/find/ls/dir/tree/cat/head/tail/wc/sort/uniq/cut/diff/Get-ChildItem/Get-Content/"
           "Select-String/Measure-Object/Select-Object 等, 以及 git 的 log|show|diff|blame|grep|status|ls-files 类只读子命令和构建工具的依赖查看子命令。"
           "任何写文件(> >> Out-File Set-Content)、删改(rm mv cp Remove-Item)、安装、联网(curl wget)、提权(sudo)、切目录(cd)、嵌套 shell(bash -c / iex) "
           "都会被拒绝并说明原因, 需要这些操作请写进报告让主代理去做。命令必须非交互, 60 秒内结束, 超时会被终止。"
           "语法按上下文里「操作系统运行情况」标明的终端类型写。找代码内容优先用 code_search / code_semantic, 它们更快且结果带行号; "
           "这个工具是补充, 不是替代。";
}

kiln_agent::Value ToolShellReadonly::parameters() const {
    auto prop = [](const char* text) { return njson{{"type", "string"}, {"description", text}}; };
    // Only command is required, matching ToolShellReadonlyArgs, where title and cwd are optional.
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"title", prop("这条命令在做什么的短标题, 语言遵循 [输出语言]")},
          {"cwd", prop("工作目录, 必须是绝对路径且在本次调查范围内; 不传则用进程默认目录")},
          {"command", prop("要执行的只读命令; 语法必须匹配操作系统运行情况中标明的终端类型; 非交互, 不要 cd, 用 cwd 指定目录")}}},
        {"required", {"command"}},
    });
}

awaitable<std::string> ToolShellReadonly::run(const Args& args) const {
    const auto config = co_await config_->select_config();
    // The rules follow the configured shell's syntax; POSIX until it is known.
    std::optional<ShellDescr> shell;
    // A missing config or shell id leaves shell empty instead of throwing here, so a forbidden
    // command still gets its reason on an unconfigured machine.
    if (config && config->local_shell_id) shell = shells_->find_by_shell_id(*config->local_shell_id);
    const auto family = shell && shell->exe ? shell_readonly::family_of(*shell->exe) : shell_readonly::ShellFamily::Posix;
    if (auto reason = shell_readonly::check_readonly(args.command, family)) {
        spdlog::warn("[ai] 拒绝非只读命令 reason={} command={}", *reason, args.command);
        co_return not_executed(*reason);
    }
    // These checks come after the rules but before anything is spawned, and config is tested
    // before the next line dereferences it.
    if (!config) throw AiToolError::execution("default config is not found");
    const auto cpu = entity::config::resolve_shell_cpu_percent(*config);
    if (!config->local_shell_id) throw AiToolError::execution("local_shell_id is not found");
    if (!shell) throw AiToolError::execution(fmt::format("shell_id={} not found", *config->local_shell_id));

    ConfigShell shell_config;
    shell_config.shell_descr = *shell;
    shell_config.work_dir = args.cwd;
    shell_config.cpu_percent = cpu;
    // Shared with the callback, which keeps the buffer alive for as long as the process code holds
    // the callback.
    auto buffer = std::make_shared<OutputBuffer>();
    ShellOutputCallback on_output = [buffer](std::string chunk) -> awaitable<void> {
        buffer->append(chunk);
        co_return;
    };
    std::optional<ShellProcess> process;
    std::optional<std::string> refused;
    try {
        // Built inside the try, so a SandboxUnavailable thrown here is handled like one from the
        // spawn.
        const SandboxSpec sandbox = assistant_sandbox(SandboxKind::ReadOnlyShell);
        // Handlers are tried in order, so the sandbox case must stay ahead of the general one: it
        // becomes a refusal for the model, while other failures become a tool error. The command
        // does not run without the sandbox.
        process.emplace(ClientShell::spawn_readonly(Shared<ConfigShell>(std::move(shell_config)), args.command, sandbox,
                                                    std::move(on_output)));
    } catch (const SandboxUnavailable& e) {
        refused = fmt::format("the read-only sandbox is unavailable: {}", start_failure_cause(e));
    } catch (const std::exception& e) {
        throw AiToolError::execution(e.what());
    }
    if (refused) {
        spdlog::warn("[ai] 拒绝非只读命令 reason={} command={}", *refused, args.command);
        co_return not_executed(*refused);
    }

    // Started after the spawn, so the time spent launching the process does not count against the
    // limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
    auto exited = process->wait_exit();
    auto timed = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(exited) || std::move(timed));
    // Index 0 is the process exit, the first operand of the race; otherwise the timer won.
    if (first.index() == 0) {
        const ShellExit code = std::get<0>(first);
        // A non-zero code is not an error here: 1 becomes "exit_code=1" for the model to judge. An
        // empty code is reported as "exit_code=signal".
        const std::string exit_text = code ? fmt::format("exit_code={}", *code) : std::string("exit_code=signal");
        std::string output = buffer->text();
        // Output of nothing but whitespace is replaced, so the model does not mistake it for a
        // lost result.
        if (utf8_util::trim(output).empty()) co_return "(no output)\n" + exit_text;
        co_return output + "\n" + exit_text;
    }
    // Kill first, then wait again, so the buffer is read after the process is gone. A wait that
    // throws does not stop the answer, which still carries the output gathered so far.
    process->kill();
    std::optional<std::string> lost;
    try {
        co_await process->wait_exit();
    } catch (const std::exception& e) {
        lost = e.what();
    }
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    co_return fmt::format(
        "{}\nexit_code=killed\nthe command did not finish within {} seconds and was terminated. A read-only "
        "investigation should not take this long; use a more precise command or switch to code_search.",
        buffer->text(), seconds);
}

awaitable<std::string> ToolShellReadonly::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::string text = co_await run(args);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolShellReadonly::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolShellReadonly::start() {
    // The registered tool is a copy that shares the services and carries the same limit.
    manager_->register_tool(std::make_shared<ToolShellReadonly>(*this));
    co_return;
}

// Shell discovery and time limit are left to the constructor's defaults.
VELMORA_COMPONENT(ToolShellReadonly, 200, [](AppRegistry& app) {
    return std::make_shared<ToolShellReadonly>(app.require<ConfigService>(), app.require<ToolManager>());
});

}  // namespace velmora
