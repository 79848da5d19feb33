// The desktop shell on Linux: no window system. Windows and the tray are kept
// as a model (state per label, listeners, the tray's menu) and every request is
// logged; what a desktop would do to them arrives as desktop events. Dialogs,
// notifications and deep links are logged; the opener uses xdg-open; the event
// loop on the main thread runs main-thread tasks and takes exit requests from
// SIGINT/SIGTERM and the program. VELMORA_SHELL_NO_WINDOW=1 refuses windows.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"

namespace velmora {

class LinuxShell : public DesktopShell {
public:
    struct Context {
        std::string identifier;
        std::string product;
        std::string version;
    };

    // Blocks SIGINT and SIGTERM in the calling thread; call before any other
    // thread starts so that only the event loop receives them.
    static void block_exit_signals();

    LinuxShell(Context context, std::vector<std::string> argv);
    ~LinuxShell() override;

    // Becomes the one instance of its data directory, or hands `argv` to the
    // running one: false then, and the caller ends with status 0.
    // `on_second_launch` gets each later launch's whole argument list.
    bool claim_single_instance(std::function<void(std::vector<std::string>)> on_second_launch);

    // Keeps the deep links among `args` (trimmed texts of the scheme "velmora",
    // in any case) as the latest opening, when there are any, and with
    // `dispatch` hands them to the deep-link handlers. The launch's own
    // arguments are kept without dispatch: no handler exists yet then.
    void open_deep_links(const std::vector<std::string>& args, bool dispatch);

    // The event loop; ends the process (or re-executes it) and never returns.
    [[noreturn]] void run(RunEventHandler handler);
    // Serves main-thread tasks on the calling thread until `stop`, for a
    // process (a test) that runs no event loop.
    void serve_main_tasks(std::stop_token stop);

    // What the desktop did to a window or the tray, as a second launch hands
    // it over: "close-requested", "window:maximize", "window:unmaximize",
    // "tray-menu:<item id>", "tray-icon:<left|right|middle>:<down|up>". Handled
    // on the main thread; anything else is logged as a warning.
    void desktop_event(std::string_view event);

    std::filesystem::path app_data_dir() const override;
    std::string version() const override;
    void run_on_main(std::function<void()> task) override;
    void build_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void minimize_window(std::string_view label) override;
    void unminimize_window(std::string_view label) override;
    void maximize_window(std::string_view label) override;
    void unmaximize_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    bool is_maximized(std::string_view label) const override;
    bool is_fullscreen(std::string_view label) const override;
    void set_simple_fullscreen(std::string_view label, bool on) override;
    void request_attention(std::string_view label, Attention kind) override;
    void add_window_listener(std::string_view label, WindowListener listener) override;
    std::optional<std::string> default_window_icon() const override;
    void build_tray(TraySpec spec) override;
    void emit_all(std::string_view event, std::string_view payload_json) override;
    void set_tray_tooltip(std::string_view text) override;
    void message_dialog(std::string_view title, std::string_view message) override;
    void notify(std::string_view title, std::string_view body) override;
    void on_deep_link(DeepLinkHandler handler) override;
    std::vector<std::string> latest_deep_links() const override;
    void open_path(std::string_view target) override;
    void reveal_path(const std::filesystem::path& path) override;
    void exit(int status) override;
    void restart() override;
    void register_command(std::string name, ShellCommand command) override;
    CommandResult invoke(std::string_view name, std::string_view args_json) override;

    // The model of one window, for tests and logs.
    struct WindowState {
        WindowSpec spec;
        bool visible = true;
        bool minimized = false;
        bool maximized = false;
        bool fullscreen = false;
        bool focused = false;
        int attention_requests = 0;  // of the informational kind
    };
    std::optional<WindowState> window_state(std::string_view label) const;

private:
    struct Impl;
    // Changes the window's state under the lock and logs `what`; throws when
    // there is no such window. True when the state changed.
    bool change_window(std::string_view label, std::string_view what, const std::function<bool(WindowState&)>& change);
    void fire(std::string_view label, WindowEvent& event);
    void drain_main_tasks();
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
