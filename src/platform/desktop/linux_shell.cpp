/*
 * Models a desktop shell in memory: windows and the tray are records whose changes are logged,
 * with nothing drawn. One thread sits in run, polling a signal descriptor and an eventfd;
 * run_on_main, exit and restart fill queues from other threads and wake it. Text events given to
 * desktop_event become main-thread tasks that reach the window and tray callbacks. Exit passes
 * through the run-event handler, which may hold it back for a bounded time, and ends in _exit or
 * in execv. block_exit_signals has to come before run and before other threads start.
 */
#include "platform/desktop/linux_shell.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

// The mask, the signalfd and the unblocking before a restart all use this one set; a signal
// missing from the mask would take its default action instead of reaching the loop.
sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Needed because _exit runs no destructors or atexit handlers, so buffered log lines would be
// lost.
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

    // Tasks for the main thread: the event loop's, or serve_main_tasks' in a
    // process without one.
    std::mutex main_mutex;
    // The _any variant is what offers a wait that a stop token can interrupt, as serve_main_tasks
    // needs.
    std::condition_variable_any main_cv;
    std::deque<std::function<void()>> main_tasks;

    struct Window {
        WindowState state;
        std::vector<std::shared_ptr<WindowListener>> listeners;
    };
    mutable std::mutex windows_mutex;
    std::map<std::string, Window, std::less<>> windows;
    // Shared and const: a menu or icon task takes a copy of the pointer under windows_mutex, then
    // reads the spec and calls back without the lock.
    std::shared_ptr<const TraySpec> tray;
    bool no_window = false;

    std::mutex commands_mutex;
    std::map<std::string, ShellCommand, std::less<>> commands;
    mutable std::mutex links_mutex;
    std::vector<DeepLinkHandler> link_handlers;
    std::vector<std::string> latest_links;

    // Adds one to the eventfd counter; wakes that pile up before the loop reads merge into one,
    // which is enough because the loop empties whole queues.
    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof(one));
    }
};

void LinuxShell::block_exit_signals() {
    auto set = exit_signals();
    // A signalfd delivers just the signals that are blocked, and new threads inherit the mask. A
    // thread started earlier would keep them unblocked, and a SIGTERM handed to it would end the
    // process without the exit sequence.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LinuxShell::LinuxShell(Context context, std::vector<std::string> argv) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->argv = std::move(argv);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
    const char* no_window = std::getenv("VELMORA_SHELL_NO_WINDOW");
    impl_->no_window = no_window && std::string_view(no_window) == "1";
}

LinuxShell::~LinuxShell() {
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

// Returns false when a running instance took over this program's arguments, so the caller should
// stop; true means carry on as the first. Errors also lead to true, so a broken check does not
// keep the program from starting.
bool LinuxShell::claim_single_instance(std::function<void(std::vector<std::string>)> on_second_launch) {
    fs::path socket;
    try {
        const auto dir = app_data_dir();
        data_dir::create_private(dir);
        socket = single_instance::socket_path(dir);
        if (single_instance::hand_over(socket, impl_->argv)) return false;
    } catch (const std::exception& e) {
        spdlog::warn("[shell] 单实例检查失败, 按首个实例运行: {}", detailed(e));
        // An empty path means the failure came before socket_path returned, so there is nothing to
        // listen on. If only hand_over failed, the path is known and listening is still tried.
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
        // Lowers ASCII letters alone, whatever the locale; the link itself is returned with its
        // case kept, so " VELMORA:x " gives "VELMORA:x".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

// Keeps the links among args and drops the rest; args without a link leave the latest links
// untouched. With dispatch false the links are stored for latest_deep_links and no handler runs.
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
    // Run on the calling thread after the lock is gone, so a handler can call latest_deep_links or
    // on_deep_link without deadlock.
    for (auto& handler : handlers) handler(links);
}

// Loops until the process ends: the way out is final_exit, which does not return, or an Error when
// signalfd or poll fails.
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
        // Closed by hand because neither execv nor _exit runs the destructor.
        if (impl_->listener) impl_->listener->close();
        if (restart) {
            // The signal mask survives execv, so the new program would otherwise start with SIGINT
            // and SIGTERM blocked.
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

    // Asks the handler first; an exit it does not prevent never gets past final_exit, so the
    // deadline is set for held requests alone, and later ones do not move it. After its clean-up
    // the program can call exit again, and that request is put to the handler anew.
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
            // Whole milliseconds, rounded down: 0.4 ms left gives 0, and poll returns at once. The
            // clamp matters since a negative timeout would make poll wait for ever.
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
            // Reads until the non-blocking descriptor is empty, so SIGINT and SIGTERM pending
            // together each become a request, unless the first one ends the process.
            while (::read(sig_fd, &info, sizeof(info)) == sizeof(info)) {
                spdlog::info("[shell] 收到信号 {}, 请求退出", strsignal(static_cast<int>(info.ssi_signo)));
                exit_requested(0);
            }
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(impl_->wake_fd, &count, sizeof(count));
            // Tasks run before exit requests, so work queued ahead of an exit call is done first.
            // The counter is read before either queue is emptied: an entry added afterwards sets
            // it again and gets another pass.
            drain_main_tasks();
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

void LinuxShell::run_on_main(std::function<void()> task) {
    bool first;
    {
        std::lock_guard lock(impl_->main_mutex);
        first = impl_->main_tasks.empty();
        impl_->main_tasks.push_back(std::move(task));
    }
    // A queue that held tasks already has its wake pending: the drain takes the whole queue.
    if (!first) return;
    impl_->main_cv.notify_one();
    impl_->wake();
}

// Swaps the queue out and runs the tasks unlocked, so a task may call run_on_main; what it queues
// lands in the emptied queue, raises a new wake and waits for the next drain. A task that throws a
// std::exception is logged and the next one runs.
void LinuxShell::drain_main_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(impl_->main_mutex);
        tasks.swap(impl_->main_tasks);
    }
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::warn("[shell] main-thread task failed: {}", detailed(e));
        }
    }
}

void LinuxShell::serve_main_tasks(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(impl_->main_mutex);
            // Returns on a stop as well as on a task, and the drain below still runs then, so
            // tasks queued up to that moment are not dropped.
            impl_->main_cv.wait(lock, stop, [this] { return !impl_->main_tasks.empty(); });
        }
        drain_main_tasks();
    }
}

namespace {

// Leaves out the alpha byte: {255, 0, 16, 128} gives #FF0010.
std::string rgb_hex(const std::array<std::uint8_t, 4>& c) { return fmt::format("#{:02X}{:02X}{:02X}", c[0], c[1], c[2]); }

}  // namespace

void LinuxShell::build_window(const WindowSpec& spec) {
    if (impl_->no_window) throw Error(fmt::format("cannot create window {}: windows are turned off", spec.label));
    {
        std::lock_guard lock(impl_->windows_mutex);
        if (impl_->windows.count(spec.label)) throw Error(fmt::format("a window labelled {} already exists", spec.label));
        impl_->windows[spec.label].state.spec = spec;
    }
    spdlog::info("[shell] window {} built: \"{}\" {}x{}, at least {}x{}, background {}, page {}", spec.label, spec.title,
                 spec.width, spec.height, spec.min_width, spec.min_height, rgb_hex(spec.background), spec.page);
}

bool LinuxShell::has_window(std::string_view label) const {
    std::lock_guard lock(impl_->windows_mutex);
    return impl_->windows.find(label) != impl_->windows.end();
}

std::optional<LinuxShell::WindowState> LinuxShell::window_state(std::string_view label) const {
    std::lock_guard lock(impl_->windows_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return it->second.state;
}

// Runs change on the window's state while windows_mutex is held, so change must not call shell
// methods that lock it. Throws when the label is unknown; otherwise logs what and passes on
// change's answer, which the maximize methods use to decide about an event.
bool LinuxShell::change_window(std::string_view label, std::string_view what,
                               const std::function<bool(WindowState&)>& change) {
    bool changed;
    {
        std::lock_guard lock(impl_->windows_mutex);
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) throw Error(fmt::format("window {} not found", label));
        changed = change(it->second.state);
    }
    spdlog::info("[shell] window {} {}", label, what);
    return changed;
}

namespace {

// A change of one flag: whether it changed.
auto set_flag(bool LinuxShell::WindowState::*flag, bool value) {
    // exchange returns the old value: false to true answers true, true to true answers false, so
    // maximizing twice fires one Resized event.
    return [flag, value](LinuxShell::WindowState& w) { return std::exchange(w.*flag, value) != value; };
}

}  // namespace

void LinuxShell::fire(std::string_view label, WindowEvent& event) {
    std::vector<std::shared_ptr<WindowListener>> listeners;
    {
        std::lock_guard lock(impl_->windows_mutex);
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return;
        // Copying the shared pointers keeps each listener alive even if the window is erased or a
        // listener is added meanwhile.
        listeners = it->second.listeners;
    }
    // Outside the lock: listeners ask the window again.
    for (auto& listener : listeners) (*listener)(event);
}

void LinuxShell::show_window(std::string_view label) {
    change_window(label, "show", set_flag(&WindowState::visible, true));
}
void LinuxShell::hide_window(std::string_view label) {
    change_window(label, "hide", [](WindowState& w) {
        // Hiding also takes the focus away; show_window does not give it back, so that needs a
        // focus_window call.
        w.focused = false;
        return std::exchange(w.visible, false);
    });
}
void LinuxShell::minimize_window(std::string_view label) {
    change_window(label, "minimize", set_flag(&WindowState::minimized, true));
}
void LinuxShell::unminimize_window(std::string_view label) {
    change_window(label, "unminimize", set_flag(&WindowState::minimized, false));
}
void LinuxShell::focus_window(std::string_view label) {
    change_window(label, "focus", set_flag(&WindowState::focused, true));
}

// A change of the maximised state resizes the window.
void LinuxShell::maximize_window(std::string_view label) {
    if (!change_window(label, "maximize", set_flag(&WindowState::maximized, true))) return;
    WindowEvent event{WindowEvent::Kind::Resized};
    fire(label, event);
}
void LinuxShell::unmaximize_window(std::string_view label) {
    if (!change_window(label, "unmaximize", set_flag(&WindowState::maximized, false))) return;
    WindowEvent event{WindowEvent::Kind::Resized};
    fire(label, event);
}

bool LinuxShell::is_maximized(std::string_view label) const {
    auto state = window_state(label);
    if (!state) throw Error(fmt::format("window {} not found", label));
    return state->maximized;
}

bool LinuxShell::is_fullscreen(std::string_view label) const {
    auto state = window_state(label);
    if (!state) throw Error(fmt::format("window {} not found", label));
    return state->fullscreen;
}

void LinuxShell::set_simple_fullscreen(std::string_view label, bool on) {
    change_window(label, on ? "fullscreen on" : "fullscreen off", set_flag(&WindowState::fullscreen, on));
}

void LinuxShell::request_attention(std::string_view label, Attention kind) {
    if (kind == Attention::None) {
        // Changes nothing but still looks the window up, so an unknown label throws for this kind
        // too.
        change_window(label, "request_attention none", [](WindowState&) { return false; });
        return;
    }
    change_window(label, "request_attention", [](WindowState& w) {
        ++w.attention_requests;
        return true;
    });
}

void LinuxShell::add_window_listener(std::string_view label, WindowListener listener) {
    std::lock_guard lock(impl_->windows_mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) throw Error(fmt::format("window {} not found", label));
    it->second.listeners.push_back(std::make_shared<WindowListener>(std::move(listener)));
}

std::optional<std::string> LinuxShell::default_window_icon() const { return impl_->context.identifier; }

void LinuxShell::build_tray(TraySpec spec) {
    std::string labels;
    for (const auto& item : spec.menu) {
        // An empty id marks a separator, which is left out of the logged list: Open, separator,
        // Quit gives "Open | Quit".
        if (item.id.empty()) continue;
        if (!labels.empty()) labels += " | ";
        labels += item.label;
    }
    auto id = spec.id;
    auto tooltip = spec.tooltip;
    {
        std::lock_guard lock(impl_->windows_mutex);
        if (impl_->tray) throw Error(fmt::format("a tray icon {} already exists", impl_->tray->id));
        impl_->tray = std::make_shared<const TraySpec>(std::move(spec));
    }
    spdlog::info("[shell] tray {} tooltip {}", id, tooltip);
    spdlog::info("[shell] tray {} menu: {}", id, labels);
}

namespace {

// Reads "button:state", such as "left:up" for Left and Up; no colon, or an unknown word on either
// side, gives nullopt.
std::optional<TrayIconEvent> icon_event(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto button = text.substr(0, colon), state = text.substr(colon + 1);
    TrayIconEvent event{};
    if (button == "left") event.button = TrayIconEvent::Button::Left;
    else if (button == "right") event.button = TrayIconEvent::Button::Right;
    else if (button == "middle") event.button = TrayIconEvent::Button::Middle;
    else return std::nullopt;
    if (state == "down") event.state = TrayIconEvent::State::Down;
    else if (state == "up") event.state = TrayIconEvent::State::Up;
    else return std::nullopt;
    return event;
}

}  // namespace

// Parses on the calling thread and acts on the main one. The queued lambdas outlive this call, so
// they own their strings; window and tray are looked up when the task runs, since either may have
// changed by then.
void LinuxShell::desktop_event(std::string_view event) {
    std::string text(event);
    auto tray = [this] {
        std::lock_guard lock(impl_->windows_mutex);
        return impl_->tray;
    };
    auto unknown = [text] { spdlog::warn("[shell] unknown desktop event: {}", text); };
    const std::string_view menu_prefix = "tray-menu:", icon_prefix = "tray-icon:";

    if (text == "close-requested") {
        run_on_main([this] {
            if (!has_window(kMainWindow)) return spdlog::warn("[shell] close requested, but there is no window main");
            spdlog::info("[shell] window {} close requested", kMainWindow);
            WindowEvent close{WindowEvent::Kind::CloseRequested};
            fire(kMainWindow, close);
            // A prevent_close in one listener sets the flag on the event they share, and the
            // window stays; otherwise the record and its listeners are dropped.
            if (close.close_prevented) return;
            {
                std::lock_guard lock(impl_->windows_mutex);
                impl_->windows.erase(std::string(kMainWindow));
            }
            spdlog::info("[shell] window {} closed", kMainWindow);
        });
    } else if (text == "window:maximize" || text == "window:unmaximize") {
        run_on_main([this, maximize = text == "window:maximize"] {
            try {
                maximize ? maximize_window(kMainWindow) : unmaximize_window(kMainWindow);
            } catch (const std::exception& e) {
                spdlog::warn("[shell] desktop event on window main: {}", e.what());
            }
        });
    } else if (text.starts_with(menu_prefix)) {
        run_on_main([tray, id = text.substr(menu_prefix.size())] {
            auto spec = tray();
            auto found = spec && std::any_of(spec->menu.begin(), spec->menu.end(),
                                             [&](const TrayItem& item) { return !item.id.empty() && item.id == id; });
            if (!found) return spdlog::warn("[shell] the tray has no menu item \"{}\"", id);
            spdlog::info("[shell] tray {} menu item {}", spec->id, id);
            if (spec->on_menu) spec->on_menu(id);
        });
    } else if (text.starts_with(icon_prefix)) {
        auto icon = icon_event(std::string_view(text).substr(icon_prefix.size()));
        if (!icon) return unknown();
        run_on_main([tray, icon = *icon, text] {
            auto spec = tray();
            if (!spec) return spdlog::warn("[shell] there is no tray icon for {}", text);
            spdlog::info("[shell] tray {} icon {}", spec->id, text.substr(10));
            if (spec->on_icon) spec->on_icon(icon);
        });
    } else {
        unknown();
    }
}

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
    // xdg-open has no way to select a file, so a file is shown by opening the folder that holds
    // it: /a/b.txt opens /a.
    auto folder = fs::is_directory(path) ? path : path.parent_path();
    process_util::spawn_detached("xdg-open", {folder.string()});
}

// Queues the status and returns; the loop in run carries it out, so a main-thread task or the
// run-event handler may call this too.
void LinuxShell::exit(int status) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->exit_requests.push_back(status);
    }
    impl_->wake();
}

void LinuxShell::restart() {
    {
        // Flag and request go in under one lock. The flag is not cleared again, so whichever exit
        // finally ends the loop, the deadline's included, restarts the program.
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
        // Copied so the command runs unlocked and may register or invoke others; a std::exception
        // it throws becomes the error text instead of reaching the caller.
        command = it->second;
    }
    try {
        return command(args_json);
    } catch (const std::exception& e) {
        return {false, detailed(e)};
    }
}

}  // namespace velmora
