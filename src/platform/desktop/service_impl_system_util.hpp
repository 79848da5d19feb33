// The desktop service: the main window's watchers, the tray and its menu, the
// open-here registration at start, the close action (ask, hide or quit) and
// the quit sequence, and the window operations of the window routes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/base_app.hpp"
#include "core/entity/config_ops.hpp"

namespace velmora {

class ConfigService;
class DesktopShell;
class WsManager;

// Opens an address with the system's default handler; a failure is logged
// with the address and fails with 40084.
void open_in_browser(DesktopShell& shell, std::string_view url);

class SystemUtilServiceImpl : public BaseApp, public std::enable_shared_from_this<SystemUtilServiceImpl> {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    SystemUtilServiceImpl(std::shared_ptr<DesktopShell> shell, std::shared_ptr<WsManager> ws,
                          std::shared_ptr<ConfigService> config);

    std::string_view name() const override { return "SystemUtilServiceImpl"; }
    std::int16_t phase() const override { return 301; }
    // Watchers (when "main" exists), tray, open-here registration; stops at
    // the first failure.
    Task<void> start() override;

    // 40075 when the shell has no window "main".
    void main_window() const;
    // Given an action, runs it; given none, the settings row's.
    Task<void> window_close(std::optional<std::int16_t> action) const;
    // The settings row's close action (1 when the row cannot be read); 0
    // tells the interface (94) and does nothing else.
    Task<void> apply_close_action() const;
    // 2 hides "main" (40075, 40074); anything else quits.
    Task<void> run_close_action(std::int16_t action) const;
    // The exit sequence of the components, once per process, then the
    // shell's exit with status 0.
    static Task<void> quit(std::shared_ptr<DesktopShell> shell);

    // Operations on "main" for the window routes: 40075 without the window,
    // 40074 when the shell refuses or fails one.
    Task<void> window_minimize() const;
    Task<bool> window_maximized() const;
    Task<void> window_toggle_maximize() const;
    Task<bool> window_fullscreen() const;
    Task<void> window_set_fullscreen(bool on) const;
    Task<void> window_request_attention(bool active) const;

    // Start at login: "failed to read auto-start state: ", "failed to
    // enable auto-start: " or "failed to disable auto-start: " and the cause.
    static bool auto_start();
    static void save_auto_start(bool enabled);
    // Saves the open-here switch under the settings lock (40024 without a
    // row), then brings the file-manager entry in line with the row as read
    // again; a failed update keeps the saved switch.
    Task<void> save_open_here(bool enabled) const;

    // The path without surrounding white space; 40090 when nothing is left or
    // it does not exist.
    static std::string existing_local_path(std::string_view path);

    // A picked source as a local path: a path as written, or a local
    // "file://" address with its escapes decoded.
    static std::filesystem::path resolve_picked_path(std::string_view source);
    // Copies plain files into the folder one after the other, content and
    // mode, never over an existing name; earlier copies stay after a failure.
    static Task<void> copy_local_into(std::string dest_dir, std::vector<std::string> sources);

    // Labels of tray_show, tray_home, tray_new_chat and tray_quit.
    static const std::array<std::string_view, 4>& tray_labels(entity::config::SystemLanguage language);

private:
    Task<void> watch_window_maximized() const;
    Task<void> watch_window_close_requested() const;
    Task<void> setup_tray() const;
    template <class Fn>
    Task<std::invoke_result_t<Fn&, DesktopShell&>> window_call(Fn fn) const;

    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ConfigService> config_;
};

}  // namespace velmora
