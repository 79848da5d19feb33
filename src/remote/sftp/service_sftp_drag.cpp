#include "remote/sftp/service_sftp_drag.hpp"

#include <spdlog/spdlog.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/api/result_model.hpp"
#include "core/clipboard_file_util.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "platform/desktop/clipboard_service.hpp"
#include "platform/desktop/desktop_drag.hpp"
#include "remote/sftp/handle_sftp.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::string_view kMainWindow = "main";

std::string session_text(const std::optional<std::string>& id) { return id ? "Some(" + *id + ")" : "None"; }

WsMessage transfer_request(const std::string& session_id, const SftpTransferData& data) {
    json::Value payload = json::to_value(WsBase<SftpTransferData>{data});
    return std::make_shared<const ReqSocketContext>(ReqSocketContext{49, session_id, std::move(payload)});
}

// A transfer the user did not ask for over the socket: it reports on the
// socket that holds the session, like one that was asked for, and answers
// its failure or its stop there as that one does.
asio::awaitable<void> run_side_transfer(std::shared_ptr<HandleSftp> handle, SftpTransferData data,
                                        std::string session_id, bool drag) {
    std::optional<std::string> failure;
    try {
        auto msg = transfer_request(session_id, data);
        auto socket = handle->resolve_socket_by_session(session_id);
        co_await handle->answered_transfer(socket, msg, data);
    } catch (const std::exception& e) {
        failure = loggable(e);
    }
    if (!failure) co_return;
    if (drag) {
        spdlog::error("[file] drag transfer failed: {}", *failure);
    } else {
        spdlog::warn("[sftp] execute_transfer failed: {}", *failure);
    }
}

std::string temp_dir_text() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

bool is_clip_marker_name(std::string_view name) {
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    return name.starts_with(kClipMarkerPrefix);
}

bool is_temp_drop_path(std::string_view path, std::string_view temp_dir) {
    // With its final "/": a sibling such as /tmpfoo is not inside /tmp.
    std::string prefix(temp_dir);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return path.starts_with(prefix);
}

bool is_temp_drop_path(std::string_view path) { return is_temp_drop_path(path, temp_dir_text()); }

void clean_clip_markers(const std::filesystem::path& temp_dir) {
    // The names as the folder gives them, with no path made for each: the
    // shared temporary folder may hold thousands, and few are markers.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(temp_dir.c_str()), ::closedir);
    if (!dir) return;
    std::vector<std::filesystem::path> markers;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_clip_marker_name(entry->d_name)) markers.push_back(temp_dir / entry->d_name);
    }
    for (const auto& path : markers) {
        // Only the user's own: the temporary directory is shared.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

SftpDragService::SftpDragService(std::shared_ptr<HandleSftp> handle, std::shared_ptr<DesktopDrag> desktop,
                                 std::shared_ptr<ClipboardService> clipboard)
    : handle_(std::move(handle)), desktop_(std::move(desktop)), clipboard_(std::move(clipboard)) {}

asio::awaitable<void> SftpDragService::start() {
    // Off the start-up's own thread: the shared temporary folder may hold
    // thousands of entries, and every other start of the phase would wait
    // for the walk.
    co_await runtime::blocking([] { clean_clip_markers(temp_dir_text()); });
    std::weak_ptr<SftpDragService> weak = weak_from_this();
    auto subscription = clipboard_->subscribe([weak](const ClipboardEvent& event) {
        if (auto self = weak.lock()) self->on_clipboard_change(event);
    });
    std::lock_guard g(subscription_mutex_);
    subscription_.reset();
    subscription_.emplace(std::move(subscription));
    co_return;
}

asio::awaitable<void> SftpDragService::on_exit() {
    clipboard_file_util::stop_file_paste_watch();
    co_return;
}

void SftpDragService::set_file_copy(RespSftpFileCopy copy) {
    spdlog::info("[sftp] set names={} source_path={} source_kind={} source_client_transfer_id={} side_session_id={}",
                 copy.names, copy.source_path, copy.source_kind, copy.source_client_transfer_id,
                 session_text(copy.side_session_id));
    std::lock_guard g(copy_mutex_);
    copy_ = std::move(copy);
}

void SftpDragService::clear_file_copy() {
    std::lock_guard g(copy_mutex_);
    copy_ = RespSftpFileCopy{};
}

RespSftpFileCopy SftpDragService::file_copy() const {
    std::lock_guard g(copy_mutex_);
    return copy_;
}

void SftpDragService::set_file_paste(RespSftpFilePaste paste) {
    spdlog::info("[sftp] set target_path={} source_kind={} target_client_transfer_id={} side_session_id={}",
                 paste.target_path, paste.source_kind, paste.target_client_transfer_id,
                 session_text(paste.side_session_id));
    {
        std::lock_guard g(paste_mutex_);
        paste_ = paste;
    }
    auto copy = file_copy();
    std::optional<std::string> session;
    if (copy.source_kind == 1 && paste.source_kind == 0) {
        session = copy.side_session_id;
    } else if ((copy.source_kind == 0 || copy.source_kind == 1) && paste.source_kind == 1) {
        session = paste.side_session_id;
    }
    if (!session || session->empty()) return;
    if (copy.names.empty() || copy.source_path.empty() || paste.target_path.empty() ||
        copy.source_client_transfer_id.empty() || paste.target_client_transfer_id.empty()) {
        return;
    }
    SftpTransferData data;
    data.names = std::move(copy.names);
    data.source_path = std::move(copy.source_path);
    data.target_path = std::move(paste.target_path);
    data.side_session_id = *session;
    data.source_client_transfer_id = std::move(copy.source_client_transfer_id);
    data.target_client_transfer_id = std::move(paste.target_client_transfer_id);
    spdlog::info("[sftp] 系统复制粘贴文件:{}", json::to_text(data));
    TaskGroup::global().spawn(run_side_transfer(handle_, std::move(data), *session, false));
}

void SftpDragService::on_clipboard_change(const ClipboardEvent& event) {
    if (!event.content) {
        clear_file_copy();
        return;
    }
    auto copy = clipboard_file_util::resolve_file_copy(event.content->files);
    if (!copy) {
        clear_file_copy();
        return;
    }
    // The clipboard holds the system's own marker: the current copy stays.
    if (copy->names.size() == 1 && is_clip_marker_name(copy->names.front())) return;
    copy->source_kind = 0;
    copy->side_session_id.reset();
    copy->source_client_transfer_id = handle_->local_client_transfer_id();
    set_file_copy(std::move(*copy));
}

void SftpDragService::start_drag(std::vector<std::string> paths) {
    auto desktop = desktop_;
    desktop_->run_on_main([desktop, paths = std::move(paths)] {
        // The request has been answered: a failure here only means no drag.
        try {
            if (!desktop->has_drag_window(kMainWindow)) throw to_error(ResultCode::WindowNotFound);
            desktop->start_local_drag(kMainWindow, paths);
        } catch (const std::exception& e) {
            spdlog::debug("[sftp] local drag not started: {}", loggable(e));
        }
    });
}

void SftpDragService::start_remote_drag(RespSftpRemoteDrag request) {
    struct Slot {
        std::mutex mutex;
        std::optional<std::string> error;
    };
    auto slot = std::make_shared<Slot>();
    auto self = shared_from_this();
    desktop_->run_on_main([self, slot, request = std::move(request)] {
        try {
            self->do_start_drag(request);
        } catch (const std::exception& e) {
            std::lock_guard g(slot->mutex);
            slot->error = e.what();
        }
    });
    std::lock_guard g(slot->mutex);
    if (slot->error) throw Error(std::move(*slot->error));
}

void SftpDragService::do_start_drag(const RespSftpRemoteDrag& request) {
    if (!desktop_->is_main_thread()) throw Error("remote drag must run on main thread");
    if (!desktop_->has_drag_window(kMainWindow)) throw Error("main window not found");
    auto outcome = desktop_->run_promise_drag(kMainWindow, request.screen_x, request.screen_y);
    if (outcome.operation == 0 || !outcome.destination) return;
    if (is_temp_drop_path(*outcome.destination)) return;
    SftpTransferData data;
    data.names = request.names;
    data.source_path = request.source_path;
    data.target_path = *outcome.destination;
    data.side_session_id = request.session_id;
    data.source_client_transfer_id = request.source_client_transfer_id;
    data.target_client_transfer_id = request.target_client_transfer_id;
    TaskGroup::global().spawn(run_side_transfer(handle_, std::move(data), request.session_id, true));
}

VELMORA_COMPONENT(SftpDragService, 210, [](AppRegistry& app) {
    return std::make_shared<SftpDragService>(app.require<HandleSftp>(), app.require<DesktopDrag>(),
                                             app.require<ClipboardService>());
});

}  // namespace velmora
