/*
 * Path text handling for the file manager, done purely on strings: nothing here touches the disk
 * except through what the caller passes in. Backslashes are turned into slashes first, then
 * trimming and drive tests work on views of that normalised copy, so the copy has to outlive the
 * view. A Unix path and a drive path such as "C:/Users" go through the same code.
 */
#include "core/path_util.hpp"

#include <algorithm>

#include "core/utf8_util.hpp"

namespace velmora::path_util {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_drive(std::string_view s) { return s.size() == 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

}  // namespace

std::string normalize_frontend_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string normalize_to_slash(std::string_view path) { return normalize_frontend_path(path); }

std::string normalize_pathbuf_lossy(const std::filesystem::path& path) {
    return normalize_frontend_path(utf8_util::to_lossy(path.native()));
}

// Trimming both sides leaves exactly one slash at the seam: "/" and "a" give "/a", and "C:/" and
// "/b" give "C:/b".
std::string join_frontend_path(std::string_view folder, std::string_view name) {
    std::string out(trim_trailing_slashes(folder));
    out += '/';
    out += trim_leading_slashes(name);
    return out;
}

std::optional<std::string> parent_frontend_path(std::string_view path) {
    const std::string norm = normalize_frontend_path(path);
    if (norm == "/") return std::nullopt;
    const std::string_view trimmed = trim_trailing_slashes(norm);
    // A drive's parent is the computer root: "C:/Users" gives "C:", and "C:" or "C:/" gives "/". A
    // lone name such as "a" has no slash and so no parent.
    if (is_drive(trimmed)) return "/";
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return "/";
    return std::string(trimmed.substr(0, slash));
}

bool is_computer_root(std::string_view path) { return normalize_frontend_path(path) == "/"; }

bool is_unix_volume_root(std::string_view path) {
    return trim_trailing_slashes(normalize_frontend_path(path)) == "/Volumes";
}

bool is_windows_drive_root(std::string_view path) {
    return is_drive(trim_trailing_slashes(normalize_frontend_path(path)));
}

std::string resolve_link_target_path(std::string_view folder, std::string_view target,
                                     std::optional<std::string_view> base) {
    // A second character ':' counts as absolute, so "D:\x" becomes "D:/x" and is never joined to a
    // folder.
    const bool absolute = target.starts_with('/') || (target.size() >= 2 && target[1] == ':');
    if (absolute) return normalize_frontend_path(target);
    return join_frontend_path(base.value_or(folder), target);
}

bool is_cross_device(const std::error_code& error) {
    return error == std::errc::cross_device_link;
}

}  // namespace velmora::path_util
