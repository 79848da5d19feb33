// The desktop shell as the rest of the system sees it: windows, tray, dialogs,
// notifications, deep links, the opener, the application's exit and restart,
// and the commands of the web interface's host.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/app_config.hpp"

namespace velmora {

inline constexpr std::string_view kMainWindow = "main";

// The answer of a shell command: JSON text when `ok`, else the error text.
struct CommandResult {
    bool ok = true;
    std::string body = "null";
};
using ShellCommand = std::function<CommandResult(std::string_view args_json)>;

// A window with a webview, as the builder takes it (sizes in logical pixels).
struct WindowSpec {
    std::string label;
    std::string page;  // the application page of the stored web interface
    std::string title;
    std::array<std::uint8_t, 4> background{};  // RGBA of the window and its webview
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
};

// An event of one window, as its listeners receive it on the main thread.
struct WindowEvent {
    enum class Kind { Resized, CloseRequested };
    Kind kind;
    bool close_prevented = false;
    // Keeps the window open (CloseRequested only).
    void prevent_close() { close_prevented = true; }
};
using WindowListener = std::function<void(WindowEvent&)>;

enum class Attention { None, Informational };

struct TrayItem {
    std::string id;  // empty for a separator
    std::string label;
};
struct TrayIconEvent {
    enum class Button { Left, Right, Middle };
    enum class State { Down, Up };
    Button button;
    State state;
};
struct TraySpec {
    std::string id;
    std::string icon;
    std::string tooltip;
    std::vector<TrayItem> menu;
    // Both run on the main thread.
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class DesktopShell : public AppDataDirResolver {
public:
    // The package version (semantic version text).
    virtual std::string version() const = 0;

    // Queues `task` for the shell's main thread and returns at once; throws
    // Error when the main thread takes no more tasks.
    virtual void run_on_main(std::function<void()> task) = 0;

    // Builds a window (main thread); throws Error with the shell's text.
    virtual void build_window(const WindowSpec& spec) = 0;
    // Windows by label. Requests throw Error when the window does not exist.
    virtual bool has_window(std::string_view label) const = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    virtual void minimize_window(std::string_view label) = 0;
    virtual void unminimize_window(std::string_view label) = 0;
    virtual void maximize_window(std::string_view label) = 0;
    virtual void unmaximize_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    virtual bool is_maximized(std::string_view label) const = 0;
    virtual bool is_fullscreen(std::string_view label) const = 0;
    // Full screen in the current space, without a separate full-screen space.
    virtual void set_simple_fullscreen(std::string_view label, bool on) = 0;
    // Asks the desktop to draw the user's attention to the window. The
    // informational kind asks once, not until the user acts; a request of no
    // kind asks for nothing and withdraws nothing.
    virtual void request_attention(std::string_view label, Attention kind) = 0;
    // Listeners of the window's resize and close-request events.
    virtual void add_window_listener(std::string_view label, WindowListener listener) = 0;

    // The application's default window icon, if it has one.
    virtual std::optional<std::string> default_window_icon() const = 0;
    // Builds the tray icon with its menu; throws Error with the shell's text.
    virtual void build_tray(TraySpec spec) = 0;
    // Sends an event with a JSON payload to every window.
    virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;

    virtual void set_tray_tooltip(std::string_view text) = 0;
    virtual void message_dialog(std::string_view title, std::string_view message) = 0;
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Links of the scheme "velmora" handed to the program: `handler` gets the
    // links of each opening while the program runs, in their order.
    using DeepLinkHandler = std::function<void(const std::vector<std::string>& urls)>;
    virtual void on_deep_link(DeepLinkHandler handler) = 0;
    // The links of the latest opening (at first those the program was launched
    // with); empty before any opening carried one.
    virtual std::vector<std::string> latest_deep_links() const = 0;

    // Opens a path or URL with its default application; shows a path in the file browser.
    virtual void open_path(std::string_view target) = 0;
    virtual void reveal_path(const std::filesystem::path& path) = 0;

    // Asks the event loop to end the application with `status` (an exit request).
    virtual void exit(int status) = 0;
    // Runs the exit sequence, then starts the program anew with the same arguments.
    virtual void restart() = 0;

    // The host's commands: one dispatcher, name + JSON arguments.
    virtual void register_command(std::string name, ShellCommand command) = 0;
    virtual CommandResult invoke(std::string_view name, std::string_view args_json) = 0;
};

// The shell's run events, as the run-event handler receives them.
struct RunEvent {
    enum class Kind { ExitRequested, Exit, Opened, Reopen };
    Kind kind;
    int code = 0;                   // ExitRequested / Exit
    std::vector<std::string> urls;  // Opened
    bool exit_prevented = false;
    // Holds an exit request back (ExitRequested only).
    void prevent_exit() { exit_prevented = true; }
};
using RunEventHandler = std::function<void(DesktopShell&, RunEvent&)>;

}  // namespace velmora
