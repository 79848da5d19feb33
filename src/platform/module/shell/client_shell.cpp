#include "platform/module/shell/client_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"
#include "platform/module/shell/shell_discover.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

struct ShellProcess::State {
    std::optional<pid_t> pid;
    CancelToken kill;
    std::mutex mutex;
    std::optional<ShellExit> exit;
    bool lost = false;
    std::string lost_reason;
    Notify changed;

    void publish(ShellExit e) {
        {
            std::lock_guard lock(mutex);
            exit = e;
        }
        changed.notify_all();
    }
    void mark_lost(std::string reason) {
        {
            std::lock_guard lock(mutex);
            if (exit) return;
            lost = true;
            lost_reason = std::move(reason);
        }
        changed.notify_all();
    }
};

std::optional<pid_t> ShellProcess::pid() const { return state_->pid; }

ShellProcess::Bridge ShellProcess::bridged(std::optional<pid_t> pid) {
    auto state = std::make_shared<State>();
    state->pid = pid;
    return Bridge{ShellProcess(state), state->kill, [state](ShellExit e) { state->publish(e); }};
}

void ShellProcess::kill() const { state_->kill.cancel(); }

bool ShellProcess::kill_requested() const { return state_->kill.is_cancelled(); }

std::optional<ShellExit> ShellProcess::exit_status() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit;
}

asio::awaitable<ShellExit> ShellProcess::wait_exit() const {
    for (;;) {
        auto waiter = state_->changed.subscribe();
        {
            std::lock_guard lock(state_->mutex);
            if (state_->exit) co_return *state_->exit;
            if (state_->lost) throw Error("local shell exit notification lost: " + state_->lost_reason);
        }
        co_await waiter.wait();
    }
}

ExecCommand ClientShell::build_exec_command(const ConfigShell& config, const std::string& command) {
    return one_command(config, command, "shell.exe is not set");
}

namespace {

std::string pid_text(const std::optional<pid_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

using ChunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Chunks read ahead while the callback handles one: a long stream is read
// and handled on two threads, and the kernel's pipe holds the shell beyond this.
constexpr std::size_t kReadAhead = 4;

// Reads the pipe on its own strand into the channel until the end, an error
// or the channel's close.
asio::awaitable<void> pump_pipe(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                std::shared_ptr<ChunkChannel> chunks) {
    for (;;) {
        std::string buffer(8192, '\0');
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (!ec && n == 0) continue;
        buffer.resize(n);
        auto [closed] = co_await chunks->async_send(ec, std::move(buffer), asio::as_tuple(asio::use_awaitable));
        if (closed || ec) co_return;
    }
}

// Reads one pipe to its end, handing each chunk to the callback in order.
asio::awaitable<std::optional<std::string>> read_pipe(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                                      const ShellOutputCallback& on_output) {
    auto strand = asio::make_strand(runtime::io());
    auto chunks = std::make_shared<ChunkChannel>(strand, kReadAhead);
    // Left early (cancelled): the pump stops at its next send or read.
    struct Stop {
        std::shared_ptr<ChunkChannel> chunks;
        std::shared_ptr<asio::posix::stream_descriptor> pipe;
        asio::strand<asio::io_context::executor_type> strand;
        ~Stop() {
            chunks->close();
            asio::post(strand, [pipe = pipe] {
                boost::system::error_code ignored;
                pipe->cancel(ignored);
            });
        }
    } stop{chunks, pipe, strand};
    asio::co_spawn(strand, pump_pipe(pipe, chunks), asio::detached);
    for (;;) {
        auto [ec, chunk] = co_await chunks->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::nullopt;
        if (ec) co_return "failed to read local shell output: " + ec.message();
        try {
            co_await on_output(std::move(chunk));
        } catch (const std::exception& e) {
            spdlog::warn("[shell] 本地 shell 输出回调失败 error={}", detailed(e));
        }
    }
}

asio::awaitable<void> supervise(std::shared_ptr<ShellProcess::State> state, std::shared_ptr<ChildProcess> child,
                                std::shared_ptr<asio::posix::stream_descriptor> out,
                                std::shared_ptr<asio::posix::stream_descriptor> err, ShellOutputCallback on_output) {
    // Unpublished when this task is dropped (process exit): tell the waiters.
    struct LostGuard {
        std::shared_ptr<ShellProcess::State> state;
        ~LostGuard() { state->mark_lost("supervisor stopped"); }
    } lost{state};

    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> out_error, err_error;
    auto reader = [&](std::shared_ptr<asio::posix::stream_descriptor> pipe,
                      std::optional<std::string>& error) -> asio::awaitable<void> {
        error = co_await read_pipe(std::move(pipe), on_output);
    };

    auto wait_child = [&]() -> asio::awaitable<void> {
        auto kill_waiter = state->kill.subscribe();
        bool killed = state->kill.is_cancelled();
        if (!killed) {
            auto which = co_await (child->async_wait_exit(ex) || kill_waiter.wait());
            killed = which.index() == 1;
        }
        if (killed) {
            auto pid = child->pid();
            if (auto e = child->kill_group()) {
                spdlog::warn("[shell] 终止本地 shell 进程树失败 pid={} error={}", pid,
                             fmt::format("failed to kill process group pid={} error={}", pid, *e));
            }
            co_await child->async_wait_exit(ex);
        }
    };

    co_await (reader(out, out_error) && reader(err, err_error) && wait_child());
    auto pid = std::optional<pid_t>(child->pid());
    if (out_error) spdlog::warn("[shell] 读取本地 shell {} 失败 pid={} error={}", "stdout", pid_text(pid), *out_error);
    if (err_error) spdlog::warn("[shell] 读取本地 shell {} 失败 pid={} error={}", "stderr", pid_text(pid), *err_error);

    ShellExit result;
    try {
        result = child->reap();
    } catch (const std::exception& e) {
        spdlog::warn("[shell] 等待本地 shell 结束失败 pid={} error={}", pid_text(pid), detailed(e));
    }
    state->publish(result);
}

}  // namespace

namespace {

// Starts the configured shell through `start` and supervises it.
template <class Start>
ShellProcess spawn_with(const Shared<ConfigShell>& config, const std::string& command, ShellOutputCallback on_output,
                        Start start) {
    ExecCommand cmd;
    std::int16_t cpu_percent = 0;
    {
        auto cfg = config.read();
        cmd = ClientShell::build_exec_command(*cfg, command);
        cpu_percent = cfg->cpu_percent;
    }

    auto child = std::make_shared<ChildProcess>(start(cmd));
    try {
        limit_cpu_rate(child->pid(), cpu_percent);
    } catch (const std::exception& e) {
        spdlog::warn("[shell] 未能压制本地 shell 的 CPU 占用 percent={} error={}", cpu_percent, detailed(e));
    }
    auto& io = runtime::io();
    auto out_fd = child->take_stdout();
    if (out_fd < 0) throw Error("local shell stdout pipe unavailable");
    auto out = std::make_shared<asio::posix::stream_descriptor>(io, out_fd);
    auto err_fd = child->take_stderr();
    if (err_fd < 0) throw Error("local shell stderr pipe unavailable");
    auto err = std::make_shared<asio::posix::stream_descriptor>(io, err_fd);

    auto state = std::make_shared<ShellProcess::State>();
    state->pid = child->pid();
    TaskGroup::global().spawn(supervise(state, child, out, err, std::move(on_output)));
    return ShellProcess(state);
}

}  // namespace

ShellProcess ClientShell::spawn(const Shared<ConfigShell>& config, const std::string& command,
                                ShellOutputCallback on_output) {
    return spawn_with(config, command, std::move(on_output), [](const ExecCommand& cmd) { return ChildProcess::spawn_piped(cmd); });
}

ShellProcess ClientShell::spawn_hidden(const Shared<ConfigShell>& config, const std::string& command,
                                       ShellOutputCallback on_output) {
    return spawn_with(config, command, std::move(on_output),
                      [](const ExecCommand& cmd) { return ChildProcess::spawn_hidden(cmd, assistant_sandbox(SandboxKind::Command)); });
}

ShellProcess ClientShell::spawn_readonly(const Shared<ConfigShell>& config, const std::string& command,
                                         const SandboxSpec& sandbox, ShellOutputCallback on_output) {
    return spawn_with(config, command, std::move(on_output),
                      [&sandbox](const ExecCommand& cmd) { return ChildProcess::spawn_sandboxed(cmd, sandbox); });
}

}  // namespace velmora
