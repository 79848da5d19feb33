#include "platform/desktop/linux_shell.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/system/system_app.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/single_instance.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

}  // namespace

struct LinuxShell::Impl {
    Context context;
    std::vector<std::string> argv;
    std::unique_ptr<single_instance::Listener> listener;

    std::mutex mutex;
    std::deque<int> exit_requests;  // statuses asked for by the program
    bool restart_requested = false;
    int wake_fd = -1;

    std::mutex commands_mutex;
    std::map<std::string, ShellCommand, std::less<>> commands;
    mutable std::mutex links_mutex;
    std::vector<DeepLinkHandler> link_handlers;
    std::vector<std::string> latest_links;

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof(one));
    }
};

void LinuxShell::block_exit_signals() {
    auto set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LinuxShell::LinuxShell(Context context, std::vector<std::string> argv) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->argv = std::move(argv);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
}

LinuxShell::~LinuxShell() {
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

bool LinuxShell::claim_single_instance(std::function<void(std::vector<std::string>)> on_second_launch) {
    fs::path socket;
    try {
        const auto dir = app_data_dir();
        data_dir::create_private(dir);
        socket = single_instance::socket_path(dir);
        if (single_instance::hand_over(socket, impl_->argv)) return false;
    } catch (const std::exception& e) {
        spdlog::warn("[shell] 单实例检查失败, 按首个实例运行: {}", detailed(e));
        if (socket.empty()) return true;
    }
    try {
        impl_->listener = std::make_unique<single_instance::Listener>(socket, std::move(on_second_launch));
    } catch (const std::exception& e) {
        spdlog::warn("[shell] 单实例监听失败: {}", detailed(e));
    }
    return true;
}

namespace {

// The trimmed text when it is a link of the scheme "velmora" (in any case).
std::optional<std::string> deep_link(std::string_view arg) {
    auto text = utf8_util::trim(arg);
    constexpr std::string_view scheme = "velmora:";
    if (text.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

void LinuxShell::open_deep_links(const std::vector<std::string>& args, bool dispatch) {
    std::vector<std::string> links;
    for (const auto& arg : args)
        if (auto link = deep_link(arg)) links.push_back(std::move(*link));
    if (links.empty()) return;
    // The links themselves carry sign-in tokens: only their number is logged.
    spdlog::info("[shell] deep link opening, {} link(s)", links.size());
    std::vector<DeepLinkHandler> handlers;
    {
        std::lock_guard lock(impl_->links_mutex);
        impl_->latest_links = links;
        if (dispatch) handlers = impl_->link_handlers;
    }
    for (auto& handler : handlers) handler(links);
}

void LinuxShell::run(RunEventHandler handler) {
    auto set = exit_signals();
    int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd < 0) throw Error(std::string("signalfd: ") + std::strerror(errno));

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> held_until;

    auto final_exit = [&](int status) {
        RunEvent event{RunEvent::Kind::Exit, status, {}};
        handler(*this, event);
        flush_logs();
        bool restart;
        {
            std::lock_guard lock(impl_->mutex);
            restart = impl_->restart_requested;
        }
        if (impl_->listener) impl_->listener->close();
        if (restart) {
            auto unblock = exit_signals();
            pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
            std::vector<char*> raw;
            for (auto& a : impl_->argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            // The new image opens its own listener, database and logs: none of
            // this one's descriptors may live on (a kept listener takes the port).
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execv("/proc/self/exe", raw.data());
            auto line = fmt::format("restart failed: {}\n", std::strerror(errno));
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(1);
        }
        ::_exit(status);
    };

    auto exit_requested = [&](int code) {
        RunEvent event{RunEvent::Kind::ExitRequested, code, {}};
        handler(*this, event);
        if (!event.exit_prevented) final_exit(code);
        // Exit as a whole is bounded: a clean-up that does not finish in time is left behind.
        if (!held_until) held_until = Clock::now() + kExitBound;
    };

    for (;;) {
        int timeout = -1;
        if (held_until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*held_until - Clock::now()).count();
            timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        pollfd fds[2] = {{sig_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
        int rc = ::poll(fds, 2, timeout);
        if (rc < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno));
        if (rc == 0 && held_until) {
            spdlog::warn("[system] 退出收尾未在 {} ms 内完成, 直接退出.", kExitBound.count());
            final_exit(0);
        }
        if (rc <= 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sig_fd, &info, sizeof(info)) == sizeof(info)) {
                spdlog::info("[shell] 收到信号 {}, 请求退出", strsignal(static_cast<int>(info.ssi_signo)));
                exit_requested(0);
            }
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(impl_->wake_fd, &count, sizeof(count));
            std::deque<int> requests;
            {
                std::lock_guard lock(impl_->mutex);
                requests.swap(impl_->exit_requests);
            }
            for (int status : requests) exit_requested(status);
        }
    }
}

fs::path LinuxShell::app_data_dir() const { return data_dir::resolve(); }
std::string LinuxShell::version() const { return impl_->context.version; }

bool LinuxShell::has_window(std::string_view label) const { return label == kMainWindow; }

namespace {
void window_request(const LinuxShell& shell, std::string_view label, std::string_view what) {
    if (!shell.has_window(label)) throw Error(fmt::format("window {} not found", label));
    spdlog::info("[shell] window {} {}", label, what);
}
}  // namespace

void LinuxShell::show_window(std::string_view label) { window_request(*this, label, "show"); }
void LinuxShell::unminimize_window(std::string_view label) { window_request(*this, label, "unminimize"); }
void LinuxShell::focus_window(std::string_view label) { window_request(*this, label, "focus"); }
void LinuxShell::request_attention(std::string_view label) { window_request(*this, label, "request_attention"); }

void LinuxShell::emit_all(std::string_view event, std::string_view payload_json) {
    spdlog::info("[shell] emit {} {}", event, payload_json);
}

void LinuxShell::set_tray_tooltip(std::string_view text) { spdlog::info("[shell] tray tooltip {}", text); }

void LinuxShell::message_dialog(std::string_view title, std::string_view message) {
    spdlog::info("[shell] dialog {}: {}", title, message);
}

void LinuxShell::notify(std::string_view title, std::string_view body) {
    spdlog::info("[shell] notification {}: {}", title, body);
}

void LinuxShell::on_deep_link(DeepLinkHandler handler) {
    std::lock_guard lock(impl_->links_mutex);
    impl_->link_handlers.push_back(std::move(handler));
}

std::vector<std::string> LinuxShell::latest_deep_links() const {
    std::lock_guard lock(impl_->links_mutex);
    return impl_->latest_links;
}

void LinuxShell::open_path(std::string_view target) {
    spdlog::info("[shell] open {}", target);
    process_util::spawn_detached("xdg-open", {std::string(target)});
}

void LinuxShell::reveal_path(const fs::path& path) {
    spdlog::info("[shell] reveal {}", path.string());
    auto folder = fs::is_directory(path) ? path : path.parent_path();
    process_util::spawn_detached("xdg-open", {folder.string()});
}

void LinuxShell::exit(int status) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->exit_requests.push_back(status);
    }
    impl_->wake();
}

void LinuxShell::restart() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->restart_requested = true;
        impl_->exit_requests.push_back(0);
    }
    impl_->wake();
}

void LinuxShell::register_command(std::string name, ShellCommand command) {
    std::lock_guard lock(impl_->commands_mutex);
    impl_->commands[std::move(name)] = std::move(command);
}

CommandResult LinuxShell::invoke(std::string_view name, std::string_view args_json) {
    ShellCommand command;
    {
        std::lock_guard lock(impl_->commands_mutex);
        auto it = impl_->commands.find(name);
        if (it == impl_->commands.end()) return {false, fmt::format("command {} not found", name)};
        command = it->second;
    }
    try {
        return command(args_json);
    } catch (const std::exception& e) {
        return {false, detailed(e)};
    }
}

}  // namespace velmora
