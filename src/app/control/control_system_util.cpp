#include "app/control/control_system_util.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "core/clipboard_file_util.hpp"
#include "core/crypto_util.hpp"
#include "core/file_open_util.hpp"
#include "core/json/codec_impl.hpp"
#include "core/url_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/clipboard_x11.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/service_impl_system_util.hpp"
#include "platform/service/service_diagnostics.hpp"
#include "platform/service/service_notify_tray.hpp"
#include "platform/service/service_system_util.hpp"

namespace velmora {

namespace {

// Runs `open` on the checked path; its failure is logged with the path and
// answered 40091 only.
ResultModel<> on_local_path(const ReqLocalPath& req, const char* what,
                            const std::function<void(const std::string&)>& open) {
    return ResultModel<>::from_result([&] {
        auto path = SystemUtilServiceImpl::existing_local_path(req.path);
        try {
            open(path);
        } catch (const std::exception& e) {
            spdlog::warn("[system] {} 失败 {}: {}", what, path, detailed(e));
            throw to_error(ResultCode::OpenPathFailed);
        }
    });
}

template <std::size_t N>
bool one_of(const std::optional<std::string>& value, const std::array<std::string_view, N>& accepted) {
    return value && std::find(accepted.begin(), accepted.end(), *value) != accepted.end();
}

bool haptic_accepted(const ReqHaptic& req) {
    static constexpr std::array<std::string_view, 5> kStyles = {"soft", "light", "medium", "heavy", "rigid"};
    static constexpr std::array<std::string_view, 3> kTypes = {"success", "warning", "error"};
    if (req.kind == "impact") return one_of(req.style, kStyles);
    if (req.kind == "vibrate") return req.duration.has_value();
    if (req.kind == "selection") return true;
    if (req.kind == "notification") return one_of(req.notification_type, kTypes);
    return false;
}

}  // namespace

SystemUtilController::Task<ResultModel<>> SystemUtilController::window_close(ReqWindowClose req) const {
    return result_of(system_->window_close(req.action));
}
SystemUtilController::Task<ResultModel<>> SystemUtilController::window_minimize() const {
    return result_of(system_->window_minimize());
}
SystemUtilController::Task<ResultModel<bool>> SystemUtilController::window_maximized() const {
    return result_of(system_->window_maximized());
}
SystemUtilController::Task<ResultModel<>> SystemUtilController::window_toggle_maximize() const {
    return result_of(system_->window_toggle_maximize());
}
SystemUtilController::Task<ResultModel<bool>> SystemUtilController::window_fullscreen() const {
    return result_of(system_->window_fullscreen());
}
SystemUtilController::Task<ResultModel<>> SystemUtilController::window_set_fullscreen(ReqWindowFullscreen req) const {
    return result_of(system_->window_set_fullscreen(req.fullscreen));
}
SystemUtilController::Task<ResultModel<>> SystemUtilController::window_request_attention(ReqWindowAttention req) const {
    return result_of(system_->window_request_attention(req.active));
}

ResultModel<> SystemUtilController::open_url(const ReqOpenUrl& req) const {
    return ResultModel<>::from_result([&] {
        auto text = utf8_util::trim(req.url);
        if (text.empty()) throw to_error(ResultCode::UrlEmpty);
        auto url = url_util::parse(text);
        if (!url) throw to_error(ResultCode::UrlInvalid);
        if (url->scheme != "http" && url->scheme != "https") throw to_error(ResultCode::UrlSchemeInvalid);
        open_in_browser(*shell_, url_util::serialize(*url));
    });
}

ResultModel<> SystemUtilController::open_path(const ReqLocalPath& req) const {
    return on_local_path(req, "打开路径", [](const std::string& path) { file_open_util::open_local_file(path, false); });
}

ResultModel<> SystemUtilController::reveal_path(const ReqLocalPath& req) const {
    return on_local_path(req, "显示路径", [](const std::string& path) { file_open_util::reveal_local_file(path); });
}

ResultModel<> SystemUtilController::notify(const ReqNotify& req) const {
    return ResultModel<>::from_result([&] {
        auto title = utf8_util::trim(req.title);
        if (title.empty()) throw to_error(ResultCode::NameEmpty);
        notify_->notify(title, utf8_util::trim(req.body));
    });
}

ResultModel<> SystemUtilController::haptic(const ReqHaptic& req) const {
    return ResultModel<>::from_result([&] {
        if (!haptic_accepted(req)) throw to_error(ResultCode::HapticInvalid);
    });
}

SystemUtilController::Task<ResultModel<std::string>> SystemUtilController::read_clipboard_text() const {
    std::function<std::optional<std::string>()> read = [] { return clipboard_x11::read_text(); };
    auto text = co_await runtime::blocking(std::move(read));
    if (!text) co_return ResultModel<std::string>::from_error(to_error(ResultCode::ClipboardReadFailed));
    co_return ResultModel<std::string>::ok(std::move(*text));
}

SystemUtilController::Task<ResultModel<>> SystemUtilController::write_clipboard_text(ReqClipboardText req) const {
    std::function<bool()> write = [&req] {
        try {
            clipboard_x11::write_text(req.text);
            return true;
        } catch (const std::exception& e) {
            spdlog::debug("[clipboard] 写入剪贴板失败: {}", e.what());
            return false;
        }
    };
    const bool written = co_await runtime::blocking(std::move(write));
    co_return written ? ResultModel<>::ok() : ResultModel<>::from_error(to_error(ResultCode::ClipboardWriteFailed));
}

SystemUtilController::Task<ResultModel<std::vector<std::string>>> SystemUtilController::read_clipboard_local_paths()
    const {
    std::function<std::vector<std::string>()> read = [] { return clipboard_file_util::read_clipboard_local_paths(); };
    auto paths = co_await runtime::blocking(std::move(read));
    co_return ResultModel<std::vector<std::string>>::ok(std::move(paths));
}

SystemUtilController::Task<ResultModel<RespPlatformInfo>> SystemUtilController::platform_info() const {
    return result_of(info_->platform_info());
}

SystemUtilController::Task<ResultModel<bool>> SystemUtilController::auto_start() const {
    return ready(ResultModel<bool>::from_result([] { return SystemUtilServiceImpl::auto_start(); }));
}

ResultModel<> SystemUtilController::save_auto_start(const ReqAutoStart& req) const {
    return ResultModel<>::from_result([&] { SystemUtilServiceImpl::save_auto_start(req.enabled); });
}

SystemUtilController::Task<ResultModel<>> SystemUtilController::save_open_here(ReqOpenHere req) const {
    return result_of(system_->save_open_here(req.enabled));
}

SystemUtilController::Task<ResultModel<std::string>> SystemUtilController::master_key_phrase() const {
    return ready(ResultModel<std::string>::from_result([] { return crypto_util::export_phrase(); }));
}

SystemUtilController::Task<ResultModel<>> SystemUtilController::copy_local_into(ReqLocalCopyInto req) const {
    return result_of(SystemUtilServiceImpl::copy_local_into(std::move(req.dest_dir), std::move(req.sources)));
}

SystemUtilController::Task<ResultModel<RespDiagnosticsExport>> SystemUtilController::export_diagnostics(
    ReqDiagnosticsExport req) const {
    return result_of(diagnostics_->export_archive(std::move(req.path)));
}

VELMORA_COMPONENT(SystemUtilController, 420, [](AppRegistry& app) {
    return std::make_shared<SystemUtilController>(app.require<DiagnosticsService>(), app.require<SystemUtilServiceImpl>(),
                                                  app.require<NotifyTrayService>(), app.require<DesktopShell>(),
                                                  app.require<SystemInfoService>());
});

namespace {

using C = SystemUtilController;

// A route answered at once from the decoded body.
template <class Body>
void json_route_now(http::RouteSet& set, std::string_view path, ResultModel<> (C::*method)(const Body&) const) {
    set.post(path, http::with_json<Body>([method](http::Request& req, Body body) {
        return ready((*controller_of<C>(req).*method)(body));
    }));
}

void system_routes(http::RouteSet& set) {
    json_post<C, ReqWindowClose>(set, "/window/close", &C::window_close);
    set.post("/window/minimize", no_input<C>(&C::window_minimize));
    set.get("/window/maximized", no_input<C>(&C::window_maximized));
    set.post("/window/toggle_maximize", no_input<C>(&C::window_toggle_maximize));
    set.get("/window/fullscreen", no_input<C>(&C::window_fullscreen));
    json_post<C, ReqWindowFullscreen>(set, "/window/fullscreen", &C::window_set_fullscreen);
    json_post<C, ReqWindowAttention>(set, "/window/request_attention", &C::window_request_attention);
    json_route_now<ReqOpenUrl>(set, "/open_url", &C::open_url);
    json_route_now<ReqLocalPath>(set, "/open_path", &C::open_path);
    json_route_now<ReqLocalPath>(set, "/reveal_path", &C::reveal_path);
    json_route_now<ReqNotify>(set, "/notify", &C::notify);
    json_route_now<ReqHaptic>(set, "/haptic", &C::haptic);
    set.get("/clipboard/text", no_input<C>(&C::read_clipboard_text));
    json_post<C, ReqClipboardText>(set, "/clipboard/text", &C::write_clipboard_text);
    set.get("/clipboard/local-paths", no_input<C>(&C::read_clipboard_local_paths));
    set.get("/platform/info", no_input<C>(&C::platform_info));
    set.get("/auto_start", no_input<C>(&C::auto_start));
    json_route_now<ReqAutoStart>(set, "/auto_start", &C::save_auto_start);
    json_post<C, ReqOpenHere>(set, "/open_here", &C::save_open_here);
    set.get("/master_key/phrase", no_input<C>(&C::master_key_phrase));
    json_post<C, ReqLocalCopyInto>(set, "/copy_local_into", &C::copy_local_into);
    json_post<C, ReqDiagnosticsExport>(set, "/diagnostics/export", &C::export_diagnostics);
}

}  // namespace

VELMORA_ROUTES("/system", system_routes);

}  // namespace velmora
