// Commands mounted in the background: they outlive the turn, are listed in
// the chat's panel until they end, and, declared with a wake pattern, wake the
// chat with every complete output line that matches and with their end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/session/chat_session_cache_entry.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "ai/tools/shell/tool_local_shell.hpp"
#include "base/runtime.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using local_shell_wake::WatchEnd;

namespace {

struct WatchParts {
    std::shared_ptr<LocalShellRegistry> registry;
    std::shared_ptr<WakeBus> wake;
    std::shared_ptr<const ShellDaemonPush> daemon;
    std::chrono::milliseconds poll;
};

asio::awaitable<void> wait_end(const ShellProcess& process) {
    try {
        co_await process.wait_exit();
    } catch (const std::exception&) {
        // An exit that can never be told is as good as an exit here.
    }
}

asio::awaitable<void> daemon_watch(WatchParts p, ShellProcessEntry entry, std::optional<WakeSource> source,
                                   std::optional<WakeRegex> pattern, std::uint64_t cursor) {
    if (!source) {
        co_await wait_end(entry.process);
    } else {
        for (;;) {
            auto watched = co_await local_shell_wake::background_watch(entry, source->cancel, pattern, cursor, p.poll);
            if (watched.end == WatchEnd::Matched) {
                spdlog::info("[ai] 后台进程输出命中 wake_pattern chat_id={} process_id={}", entry.chat_id,
                             entry.process_id);
                p.wake->signal(entry.chat_id, source->id, fmt::format("输出命中 wake_pattern：\n{}", watched.lines));
                continue;
            }
            if (watched.end == WatchEnd::Stopped) {
                entry.process.kill();
                co_await wait_end(entry.process);
            }
            break;
        }
    }
    spdlog::info("[ai] 后台进程结束 chat_id={} process_id={} 状态={}", entry.chat_id, entry.process_id,
                 entry.state_text());
    // A stopped source is gone from the bus already, which then drops this last text.
    if (source) p.wake->finish(entry.chat_id, source->id, ToolLocalShell::finish_text(entry));
    p.registry->remove(entry.chat_id, entry.process_id);
    p.daemon->push_daemon_list(entry.chat_id);
}

// The command up to its first line feed, trimmed.
std::string source_title(std::string_view command) {
    return std::string(utf8_util::trim(command.substr(0, command.find('\n'))));
}

}  // namespace

void ToolLocalShell::spawn_daemon_watcher(ShellProcessEntry entry, std::optional<WakeSource> source,
                                          std::optional<WakeRegex> pattern, std::uint64_t cursor) const {
    WatchParts parts{p_.registry, p_.wake, p_.daemon, timing().watch_poll};
    asio::co_spawn(runtime::io(),
                   daemon_watch(std::move(parts), std::move(entry), std::move(source), std::move(pattern), cursor),
                   asio::detached);
}

std::string ToolLocalShell::finish_resident(const ShellProcessEntry& entry, const ChatSessionCacheEntry& session,
                                            const std::optional<WakeRegex>& pattern, std::string_view reason) const {
    entry.resident->store(true);
    std::string status;
    if (pattern) {
        // Output printed before the mount never wakes the chat.
        std::uint64_t cursor = 0;
        {
            std::lock_guard lock(entry.output_buf->mu);
            cursor = entry.output_buf->end();
        }
        auto source = WakeSource::make(WakeSourceKind::Shell, entry.process_id, source_title(entry.command),
                                       pattern->text(), session.context);
        p_.wake->register_source(source);
        spawn_daemon_watcher(entry, std::move(source), pattern, cursor);
        status = fmt::format(
            "the command is mounted in the background as a wake source: process_id={} pid={}, reason: {}. it outlives "
            "this turn; when a full output line matches wake_pattern or it exits you will be woken by a new [后台唤醒] "
            "message carrying the output, so do not poll it with {}. keep going with steps that do not depend on it; "
            "when nothing else is left, end this turn and state what you are waiting for. stop it with {} when it is "
            "no longer needed; the user may also stop it in the UI; a stopped source never wakes you again.",
            entry.process_id, entry.pid_text(), reason, "shell_process_log", "shell_process_kill");
    } else {
        spawn_daemon_watcher(entry, std::nullopt, std::nullopt, 0);
        status = fmt::format(
            "the command is mounted in the background: process_id={} pid={}, reason: {}. it outlives this turn and is "
            "not a wake source, nothing wakes you when it exits. keep going with steps that do not depend on it; read "
            "its output with {} when needed; stop it with {} when it is no longer needed; the user may also stop it in "
            "the UI.",
            entry.process_id, entry.pid_text(), reason, "shell_process_log", "shell_process_kill");
    }
    p_.daemon->push_daemon_list(entry.chat_id);
    return finish_result(entry, status, false);
}

}  // namespace velmora
