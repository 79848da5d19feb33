#include "ai/tools/remote/sftp_paths.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "ai/shared/path_guard.hpp"
#include "core/ai_tool_error.hpp"
#include "core/model/ws/resp_event_sftp.hpp"
#include "core/utf8_util.hpp"

namespace velmora::sftp_paths {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

void strip_trailing_slashes(std::string_view& s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
}

// Drops trailing separators and "." components, as a path's components see it.
std::string_view without_trailing_noise(std::string_view s) {
    for (;;) {
        strip_trailing_slashes(s);
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(1);
            continue;
        }
        return s;
    }
}

std::string one_decimal(float value) {
    // printf rounds the exact binary value, a tie to the even digit.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(value));
    return buf;
}

}  // namespace

std::int16_t resolve_direction(std::int16_t direction) {
    if (direction == 0 || direction == 1) return direction;
    fail(fmt::format("invalid direction: {} (0=upload, 1=download)", direction));
}

std::pair<std::string, std::string> resolve_local_upload(std::string_view local_path) {
    const std::string path(utf8_util::trim(local_path));
    if (path.empty()) fail("local_path is empty");
    if (path.front() != '/') fail("local_path must be absolute: " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("local path not found: " + path);
    PathGuard::ensure_readable(st, path);
    auto rest = without_trailing_noise(path);
    auto slash = rest.rfind('/');
    auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..") fail("invalid local_path file name: " + path);
    if (slash == std::string_view::npos) fail("local_path has no parent: " + path);
    auto parent = without_trailing_noise(rest.substr(0, slash));
    return {parent.empty() ? std::string("/") : std::string(parent), std::string(name)};
}

void check_upload_tree(std::string_view local_path) {
    const fs::path root{std::string(utf8_util::trim(local_path))};
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    // One look at the data directory for the whole walk.
    const auto screen = PathGuard::Screen::current();
    // As the copy will walk it: folders entered (links to folders are not), every other entry read through its links.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (fs::is_directory(it->symlink_status(ec))) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        if (auto what = screen.hides_file(st.st_dev, st.st_ino)) {
            throw AiToolError::execution(PathGuard::read_refusal(*what, it->path()));
        }
    }
}

std::string resolve_local_download_target(std::string_view local_path) {
    const std::string path(utf8_util::trim(local_path));
    if (path.empty()) fail("local_path is empty");
    if (path.front() != '/') fail("local_path must be absolute: " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("local target directory not found: " + path);
    if (!S_ISDIR(st.st_mode)) fail("local_path must be a directory for download: " + path);
    PathGuard::ensure_writable(path);
    return path;
}

std::pair<std::string, std::string> resolve_remote_source(std::string_view remote_path) {
    auto path = utf8_util::trim(remote_path);
    strip_trailing_slashes(path);
    const std::string given(remote_path);
    if (path.empty()) fail("remote_path is empty");
    if (path.front() != '/') fail("remote_path must be absolute: " + given);
    auto slash = path.rfind('/');
    auto name = path.substr(slash + 1);
    if (name.empty()) fail("invalid remote_path file name: " + given);
    std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    return {std::move(parent), std::string(name)};
}

std::optional<std::string> format_progress_event(const RespEventSftp& event) {
    if (auto* p = std::get_if<RespEventSftp::TfProgress>(&event.kind)) {
        const auto& r = p->progress;
        if (r.finish) return fmt::format("done {}% files={}/{}\n", one_decimal(r.percent), r.files_done, r.files_total);
        return fmt::format("[{}%] {} files={}/{} speed={} B/s\n", one_decimal(r.percent), r.file, r.files_done,
                           r.files_total, r.speed);
    }
    if (auto* c = std::get_if<RespEventSftp::TransferCount>(&event.kind)) {
        if (c->count.status == 0) return std::string("counting files\u2026\n");
        return fmt::format("files_total={}\n", c->count.total);
    }
    if (std::holds_alternative<RespEventSftp::Transferred>(event.kind)) return std::string("transfer finished\n");
    return std::nullopt;
}

}  // namespace velmora::sftp_paths
