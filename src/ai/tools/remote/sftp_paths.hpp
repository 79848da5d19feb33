// Checks and splits of the paths of the assistant's batch transfers, and the
// one-line progress texts of their transfer events. Every failure is an
// AiToolError of kind Execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

struct RespEventSftp;

namespace sftp_paths {

// 0 upload, 1 download.
std::int16_t resolve_direction(std::int16_t direction);
// An existing local file or folder: (parent, name); the read guard's
// refusal for the key store or the database.
std::pair<std::string, std::string> resolve_local_upload(std::string_view local_path);
// The read guard's refusal for any file of a folder upload, before anything
// is asked or copied (the copy judges each file it opens again).
void check_upload_tree(std::string_view local_path);
// An existing local folder, trimmed, otherwise unchanged; the write guard's
// refusal inside the data directory.
std::string resolve_local_download_target(std::string_view local_path);
// A remote path: (parent, final name); nothing inside is normalised.
std::pair<std::string, std::string> resolve_remote_source(std::string_view remote_path);
// One line (ending with a line feed) for progress, count and finished
// events; nothing for any other event.
std::optional<std::string> format_progress_event(const RespEventSftp& event);

}  // namespace sftp_paths
}  // namespace velmora
