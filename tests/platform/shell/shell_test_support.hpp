// Shared pieces of the local shell tests: a bash without start-up files, an
// event collector that can be made slow, and process-group checks.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/model/shell/context_shell.hpp"
#include "core/model/ws/resp_event.hpp"
#include "platform/module/shell/client_shell_pty.hpp"
#include "support/async.hpp"

namespace velmora::test {

// A socket opened the way the server's are (not close-on-exec), and the shell
// line that says whether a started shell still holds it.
struct InheritableSocket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    InheritableSocket() = default;
    InheritableSocket(const InheritableSocket&) = delete;
    InheritableSocket& operator=(const InheritableSocket&) = delete;
    ~InheritableSocket() { ::close(fd); }
    std::string probe() const {
        auto n = std::to_string(fd);
        return "if [ -e /proc/$$/fd/" + n + " ]; then echo fd-kept; else echo fd-closed; fi";
    }
};

inline ShellDescr plain_bash() {
    ShellDescr d;
    d.shell_id = "linux.bash";
    d.description = "GNU Bash";
    d.exe = "/bin/bash";
    d.args = {"--norc", "--noprofile"};
    d.env = {{"PS1", "$ "}};
    return d;
}

inline std::shared_ptr<ShellContext> bash_context(std::uint16_t rows = 24, std::uint16_t cols = 80,
                                                  std::optional<std::string> work_dir = std::nullopt) {
    ConfigShell cfg;
    cfg.shell_descr = plain_bash();
    cfg.work_dir = std::move(work_dir);
    auto ctx = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(std::move(cfg)), {}});
    ctx->size.rows = rows;
    ctx->size.cols = cols;
    return ctx;
}

// Collects shell events; `delay` slows the sink down.
class EventLog {
public:
    std::chrono::microseconds delay{0};

    ShellEventSink sink() {
        return [this](RespEventShell ev) -> boost::asio::awaitable<void> {
            if (delay.count() > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(ev));
            }
            cv_.notify_all();
        };
    }

    std::vector<RespEventShell> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const auto& e : events()) out.push_back(e.code());
        return out;
    }
    std::string output() const {
        std::string out;
        for (const auto& e : events()) {
            if (auto* o = std::get_if<RespEventShell::Output>(&e.kind)) out += o->bytes;
        }
        return out;
    }
    bool wait_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return eventually([&] { return output().find(needle) != std::string::npos; }, limit);
    }
    bool wait_code(int code, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return eventually(
            [&] {
                for (int c : codes()) {
                    if (c == code) return true;
                }
                return false;
            },
            limit);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RespEventShell> events_;
};

// True while any process is in the group.
inline bool group_alive(pid_t pgid) { return ::killpg(pgid, 0) == 0; }

}  // namespace velmora::test
