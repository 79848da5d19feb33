// Copy and paste between the file manager's sides (and files copied in the
// desktop's file browser), and drags out of the window: local files as they
// are, remote entries downloaded into the folder they were dropped on.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/api/sftp_records.hpp"
#include "core/clipboard_subscription.hpp"

namespace velmora {

class HandleSftp;
class DesktopDrag;
class ClipboardService;
struct ClipboardEvent;

// A remote drag as the HTTP route hands it over: the remote side's entries
// and the local-disk side they are downloaded to.
struct RespSftpRemoteDrag {
    std::string session_id;
    std::vector<std::string> names;
    std::string source_path;
    std::string source_client_transfer_id;
    std::string target_client_transfer_id;
    double screen_x = 0;
    double screen_y = 0;
};

// The marker prefix of the clipboard's own temporary entries.
inline constexpr std::string_view kClipMarkerPrefix = "vlr-clip-";

// Whether the name, after its leading dots, begins with the marker prefix.
bool is_clip_marker_name(std::string_view name);
// Whether `path` lies under the temporary directory `temp_dir` (a byte
// prefix of the directory with its final "/").
bool is_temp_drop_path(std::string_view path, std::string_view temp_dir);
bool is_temp_drop_path(std::string_view path);

class SftpDragService : public BaseApp, public std::enable_shared_from_this<SftpDragService> {
public:
    SftpDragService(std::shared_ptr<HandleSftp> handle, std::shared_ptr<DesktopDrag> desktop,
                    std::shared_ptr<ClipboardService> clipboard);
    std::string_view name() const override { return "SftpDragService"; }
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> on_exit() override;

    void set_file_copy(RespSftpFileCopy copy);
    void clear_file_copy();
    RespSftpFileCopy file_copy() const;
    // Starts the transfer in the background when the copy and this paste
    // make a complete one; never fails.
    void set_file_paste(RespSftpFilePaste paste);

    // Both hand their work to the main thread and do not wait for the drag;
    // an error is one of the hand-over, or of the main-thread step when it
    // has already run.
    void start_drag(std::vector<std::string> paths);
    void start_remote_drag(RespSftpRemoteDrag request);

    // The clipboard listener.
    void on_clipboard_change(const ClipboardEvent& event);

private:
    void do_start_drag(const RespSftpRemoteDrag& request);

    std::shared_ptr<HandleSftp> handle_;
    std::shared_ptr<DesktopDrag> desktop_;
    std::shared_ptr<ClipboardService> clipboard_;
    mutable std::mutex copy_mutex_;
    RespSftpFileCopy copy_;
    std::mutex paste_mutex_;
    RespSftpFilePaste paste_;
    std::mutex subscription_mutex_;
    std::optional<ClipboardSubscription> subscription_;
};

// Removes the current user's clipboard marker entries from `temp_dir`;
// failures are skipped.
void clean_clip_markers(const std::filesystem::path& temp_dir);

}  // namespace velmora
