// Controller of "/system": the main window's routes, opening addresses and
// local paths, notifications and haptic feedback on the desktop, start at
// login, the open-here switch and the master key's recovery phrase.
#pragma once

#include <memory>
#include <string>

#include "app/control/control_component.hpp"
#include "core/api/file_records.hpp"
#include "core/api/system_records.hpp"
#include "core/system_info.hpp"

namespace velmora {

class DesktopShell;
class DiagnosticsService;
class NotifyTrayService;
class SystemInfoService;
class SystemUtilServiceImpl;

class SystemUtilController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    SystemUtilController(std::shared_ptr<DiagnosticsService> diagnostics, std::shared_ptr<SystemUtilServiceImpl> system,
                         std::shared_ptr<NotifyTrayService> notify, std::shared_ptr<DesktopShell> shell,
                         std::shared_ptr<SystemInfoService> info)
        : diagnostics_(std::move(diagnostics)), system_(std::move(system)), notify_(std::move(notify)),
          shell_(std::move(shell)), info_(std::move(info)) {}
    std::string_view name() const override { return "SystemUtilController"; }

    Task<ResultModel<>> window_close(ReqWindowClose req) const;
    Task<ResultModel<>> window_minimize() const;
    Task<ResultModel<bool>> window_maximized() const;
    Task<ResultModel<>> window_toggle_maximize() const;
    Task<ResultModel<bool>> window_fullscreen() const;
    Task<ResultModel<>> window_set_fullscreen(ReqWindowFullscreen req) const;
    Task<ResultModel<>> window_request_attention(ReqWindowAttention req) const;

    // http and https only, opened in the parser's written form.
    ResultModel<> open_url(const ReqOpenUrl& req) const;
    ResultModel<> open_path(const ReqLocalPath& req) const;
    // Shows the folder that holds the item.
    ResultModel<> reveal_path(const ReqLocalPath& req) const;
    ResultModel<> notify(const ReqNotify& req) const;
    // Checked against the kinds and their companion values; nothing else happens.
    ResultModel<> haptic(const ReqHaptic& req) const;

    // The clipboard's plain text (40086) and its replacement (40071); the
    // local paths of copied files, empty on any failure.
    Task<ResultModel<std::string>> read_clipboard_text() const;
    Task<ResultModel<>> write_clipboard_text(ReqClipboardText req) const;
    Task<ResultModel<std::vector<std::string>>> read_clipboard_local_paths() const;

    Task<ResultModel<RespPlatformInfo>> platform_info() const;
    Task<ResultModel<bool>> auto_start() const;
    ResultModel<> save_auto_start(const ReqAutoStart& req) const;
    Task<ResultModel<>> save_open_here(ReqOpenHere req) const;
    Task<ResultModel<std::string>> master_key_phrase() const;
    Task<ResultModel<>> copy_local_into(ReqLocalCopyInto req) const;
    Task<ResultModel<RespDiagnosticsExport>> export_diagnostics(ReqDiagnosticsExport req) const;

private:
    std::shared_ptr<DiagnosticsService> diagnostics_;
    std::shared_ptr<SystemUtilServiceImpl> system_;
    std::shared_ptr<NotifyTrayService> notify_;
    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<SystemInfoService> info_;
};

}  // namespace velmora
