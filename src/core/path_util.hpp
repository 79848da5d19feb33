// The file manager's front-end paths: "/" separators only, "/" the computer root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::path_util {

// Every backslash becomes "/"; nothing else changes.
std::string normalize_frontend_path(std::string_view path);
std::string normalize_to_slash(std::string_view path);
// The path's bytes with ill-formed UTF-8 as U+FFFD, then normalised.
std::string normalize_pathbuf_lossy(const std::filesystem::path& path);

// Folder without trailing slashes, "/", name without leading slashes.
std::string join_frontend_path(std::string_view folder, std::string_view name);
std::optional<std::string> parent_frontend_path(std::string_view path);

bool is_computer_root(std::string_view path);
bool is_unix_volume_root(std::string_view path);
bool is_windows_drive_root(std::string_view path);

// The target of a link in `folder` as a front-end path; a relative target is
// joined to `base` (else `folder`) without further normalisation.
std::string resolve_link_target_path(std::string_view folder, std::string_view target,
                                     std::optional<std::string_view> base = std::nullopt);

// True for a rename across devices, which the caller replaces by copy and delete.
bool is_cross_device(const std::error_code& error);

}  // namespace velmora::path_util
