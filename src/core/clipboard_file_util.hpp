// Files copied in the desktop's file browser, as front-end paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/sftp_records.hpp"

namespace velmora::clipboard_file_util {

// Trimmed, without a leading "file://", normalised; no percent-decoding.
std::string strip_file_uri(std::string_view text);

// The local paths of a text/uri-list (RFC 2483): one URI a line, "#"
// comments. Only file URIs of this host count; their escapes are decoded,
// since the list always escapes, unlike a plain path.
std::vector<std::string> paths_of_uri_list(std::string_view list);

// The local files on the clipboard; empty when there are none or no
// clipboard tool (wl-paste, xclip) can be asked.
std::vector<std::string> read_clipboard_local_paths();

struct NamesAndParent {
    std::vector<std::string> names;
    std::string parent;
};
// The entries' names and their one common parent folder; nothing when a
// path has no name or parent, or the parents differ.
std::optional<NamesAndParent> resolve_names_and_parent(const std::vector<std::string>& paths);

std::optional<RespSftpFileCopy> resolve_file_copy(const std::vector<std::string>& paths);

// Nothing to do on this platform.
void set_input_injection(bool enabled);
void stop_file_paste_watch();

}  // namespace velmora::clipboard_file_util
