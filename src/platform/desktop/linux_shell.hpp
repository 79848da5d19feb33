// The desktop shell on Linux: no window. Window, tray, dialog, notification
// and deep-link requests are logged; the opener uses xdg-open; the event loop
// on the main thread takes exit requests from SIGINT/SIGTERM and the program.
#pragma once

#include <memory>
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

    std::filesystem::path app_data_dir() const override;
    std::string version() const override;
    bool has_window(std::string_view label) const override;
    void show_window(std::string_view label) override;
    void unminimize_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void request_attention(std::string_view label) override;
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
