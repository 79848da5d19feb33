#include "ai/tools/shell/local_shell_tty.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_entry.hpp"
#include "ai/tools/shell/tool_local_shell.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;

struct LocalShellTty::State {
    mutable std::mutex mu;
    TtyTiming timing;
};

namespace {

asio::awaitable<void> record_exit(std::shared_ptr<ShellSessionRecord> record) { co_await record->wait_exit(); }

bool any_of(const std::vector<CancelToken>& tokens) {
    for (const auto& t : tokens) {
        if (t.is_cancelled()) return true;
    }
    return false;
}

// Closes the terminal once its kill is asked for; after the terminal ended by
// itself, to give back what it holds.
asio::awaitable<void> kill_bridge(CancelToken kill, std::shared_ptr<ShellSessionRecord> record) {
    co_await (kill.wait() || record_exit(record));
    auto failure = co_await failure_of(record->client()->close());
    if (failure) spdlog::warn("[ai] 关闭交互终端失败 error={}", *failure);
}

asio::awaitable<void> exit_bridge(std::shared_ptr<ShellSessionRecord> record, std::function<void(ShellExit)> publish) {
    const ShellExit code = co_await record->wait_exit();
    publish(code);
}

asio::awaitable<void> exit_watch(ShellProcessEntry entry, std::shared_ptr<LocalShellRegistry> registry,
                                 std::shared_ptr<ShellSessionHub> hub, std::shared_ptr<const ShellDaemonPush> daemon) {
    try {
        co_await entry.process.wait_exit();
    } catch (const std::exception&) {
    }
    spdlog::info("[ai] 交互进程结束 chat_id={} process_id={} 状态={}", entry.chat_id, entry.process_id,
                 entry.state_text());
    registry->remove(entry.chat_id, entry.process_id);
    hub->remove(entry.process_id);
    daemon->push_daemon_list(entry.chat_id);
}

std::shared_ptr<ShellContext> terminal_context(const Shared<ConfigShell>& shell) {
    WindowSize size;
    size.rows = LocalShellTty::kRows;
    size.cols = LocalShellTty::kColumns;
    return std::make_shared<ShellContext>(ShellContext{shell, size});
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = utf8_util::decode_at(text, at);
        at += step.len;
        if (!utf8_util::is_white_space(step.cp)) end = at;
    }
    return text.substr(0, end);
}

}  // namespace

LocalShellTty::LocalShellTty(std::shared_ptr<const ShellDaemonPush> daemon, std::shared_ptr<ShellSessionHub> hub,
                             std::shared_ptr<LocalShellRegistry> registry)
    : daemon_(std::move(daemon)), hub_(std::move(hub)), registry_(std::move(registry)), state_(std::make_shared<State>()) {}

void LocalShellTty::set_timing(TtyTiming timing) {
    std::lock_guard lock(state_->mu);
    state_->timing = timing;
}

TtyTiming LocalShellTty::timing() const {
    std::lock_guard lock(state_->mu);
    return state_->timing;
}

std::shared_ptr<ShellSessionRecord> LocalShellTty::session(std::string_view process_id) const {
    return hub_->get(process_id);
}

asio::awaitable<ShellProcessEntry> LocalShellTty::spawn(TtySpawn spec) const {
    auto client = std::make_shared<ClientShellPty>();
    client->hide_data_dir();
    auto context = terminal_context(spec.shell);
    auto record = std::make_shared<ShellSessionRecord>(spec.command, client, context);
    co_await client->open_command(context, spec.command, record->sink());

    auto bridge = ShellProcess::bridged(client->pid());
    const std::string process_id = id_factory::uuid();
    hub_->insert(process_id, record);

    ShellProcessEntry entry(bridge.process);
    entry.chat_id = std::move(spec.chat_id);
    entry.call_id = std::move(spec.call_id);
    entry.command = std::move(spec.command);
    entry.shell_id = std::move(spec.shell_id);
    entry.process_id = process_id;
    entry.cwd = std::move(spec.cwd);
    // A terminal outlives the run that started it.
    entry.resident->store(true);
    entry.started_ms = time_util::now_millis();
    entry.tty = std::make_shared<ShellTerminalHandle>(record);
    registry_->insert(entry);
    daemon_->push_daemon_list(entry.chat_id);

    asio::co_spawn(runtime::io(), kill_bridge(bridge.kill, record), asio::detached);
    asio::co_spawn(runtime::io(), exit_bridge(record, std::move(bridge.publish)), asio::detached);
    spawn_exit_watcher(entry);
    co_return entry;
}

void LocalShellTty::spawn_exit_watcher(ShellProcessEntry entry) const {
    asio::co_spawn(runtime::io(), exit_watch(std::move(entry), registry_, hub_, daemon_), asio::detached);
}

asio::awaitable<std::optional<ShellScreenSnapshot>> LocalShellTty::capture(std::shared_ptr<ShellSessionRecord> record,
                                                                           std::chrono::milliseconds settle,
                                                                           std::vector<CancelToken> tokens) const {
    if (!record->is_attached()) co_return record->snapshot();
    // A report that comes while the output settles answers too.
    const std::uint64_t stored = record->snapshot_count();
    const auto deadline = std::chrono::steady_clock::now() + settle;
    // Only lets the output settle; the end of the process cuts it short.
    while (record->is_running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto step = std::min<std::chrono::steady_clock::time_point>(deadline, now + std::chrono::milliseconds(200));
        if (co_await record->wait_exit_until(step, tokens)) break;
        if (any_of(tokens)) co_return record->snapshot();
    }
    if (!co_await record->request_snapshot()) co_return record->snapshot();
    co_await record->wait_snapshot_past_until(stored, std::chrono::steady_clock::now() + timing().report_wait, tokens);
    co_return record->snapshot();
}

std::string LocalShellTty::describe_input(std::string_view input) {
    std::size_t all = 0, visible = 0;
    for (std::size_t at = 0; at < input.size();) {
        const auto step = utf8_util::decode_at(input, at);
        at += step.len;
        ++all;
        if (!is_control(step.cp)) ++visible;
    }
    if (visible > 0) return fmt::format("{} 个字符", visible);
    return fmt::format("{} 个控制字符", all);
}

std::string LocalShellTty::render(const ShellSessionRecord& record, const ShellProcessEntry& entry,
                                  const std::optional<ShellScreenSnapshot>& snapshot, std::int64_t since_ms) {
    std::string out = entry.summary_text() + "\n";
    std::vector<std::string> typed;
    for (const auto& in : record.inputs_since(since_ms)) {
        if (in.source != kAssistantInput) typed.push_back(describe_input(in.input_text));
    }
    if (!typed.empty()) out += fmt::format("[用户在终端里输入了 {} 段内容：{}]\n", typed.size(), fmt::join(typed, "、"));
    if (snapshot) {
        out += "[终端当前屏幕]\n";
        out += trim_end(snapshot->screen_text);
        out += "\n";
    } else if (record.is_attached()) {
        out += "[终端已打开，但还没有拿到屏幕快照]\n";
    } else {
        out += "[终端尚未在界面上打开，看不到屏幕内容；用户打开这个终端后再读]\n";
    }
    if (auto exit = record.exit()) out += *exit ? fmt::format("exit_code={}\n", **exit) : "exit_code=signal\n";
    return out;
}

namespace {
// Outside the coroutine: braced initialisers there are miscompiled.
TtySpawn tty_spawn_of(const StepContext& step, const ShellCommandSpec& command) {
    return TtySpawn{step.shell_context(command), step.chat_id(), step.call_id, command.command, step.shell_id,
                    command.cwd};
}
}  // namespace

asio::awaitable<std::string> ToolLocalShell::run_tty(const StepContext& step, const ShellCommandSpec& command) const {
    TtySpawn spec = tty_spawn_of(step, command);
    const ShellProcessEntry entry = co_await p_.tty->spawn(std::move(spec));
    // A command that ended at once may have left the hub already; its record still tells its end.
    auto record = p_.tty->session(entry.process_id);
    if (!record && entry.tty) record = entry.tty->record;
    if (!record) throw Error(fmt::format("terminal session vanished: process_id={}", entry.process_id));
    std::vector<CancelToken> tokens;
    tokens.push_back(step.call_token);
    tokens.push_back(step.run_token);
    // The end of the process does not end this wait: the user may still open the tab to read it.
    co_await record->wait_attached_until(std::chrono::steady_clock::now() + p_.tty->timing().view_wait, tokens);
    std::optional<ShellScreenSnapshot> snapshot;
    if (record->is_attached()) snapshot = co_await p_.tty->capture(record, std::chrono::milliseconds(1200), tokens);
    std::string text = LocalShellTty::render(*record, entry, snapshot, 0);
    text += fmt::format(
        "该命令运行在交互终端里，界面上已自动打开对应标签页：process_id={}。后续用 {} 传 process_id 与要输入的原文 chars "
        "继续交互（默认自动回车，不要在 chars 里写 \\n；只传 process_id 是刷新屏幕），用 {} 结束它。",
        entry.process_id, "shell_process_write", "shell_process_kill");
    p_.done->push_tool_call_done_event(*step.run, step.call_id, text);
    co_return text;
}

VELMORA_COMPONENT(LocalShellTty, 200, [](AppRegistry& app) {
    return std::make_shared<LocalShellTty>(app.require<ShellDaemonPush>(), app.require<ShellSessionHub>(),
                                           app.require<LocalShellRegistry>());
});

}  // namespace velmora
