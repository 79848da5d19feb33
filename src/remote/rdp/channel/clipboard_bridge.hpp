// Joins the clipboard channel of an RDP session to the local clipboard:
// remote content is put on it, local snapshots become the record the channel
// announces, and the server's reads of offered files are answered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard_snapshot.hpp"
#include "protocol/rdp/channel/cliprdr.hpp"

namespace velmora::rdp::clipboard_bridge {

// The local clipboard facility. Failures are thrown as `Error` with the
// facility's own message.
class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    virtual void set_text(const std::string& text) = 0;
    virtual void set_html(const std::string& html) = 0;
    // A complete image file (PNG or BMP).
    virtual void set_image(ByteView encoded) = 0;
    virtual void set_files(const std::vector<std::string>& paths) = 0;
};

using SnapshotImage = velmora::ClipboardImage;
// What the clipboard watcher saw on the local clipboard.
using ClipboardSnapshot = velmora::ClipboardSnapshot;

struct LocalClipboard {
    std::string text;
    std::vector<cliprdr::FileEntry> files;
    std::string html;
    std::optional<cliprdr::LocalImage> image;
};

// The walk of a copied folder stops here.
inline constexpr int kMaxWalkDepth = 32;
inline constexpr std::size_t kMaxWalkEntries = 10000;

void write_text(ClipboardAccess& clipboard, const std::string& text);
void write_html(ClipboardAccess& clipboard, const std::string& html);
void write_image(ClipboardAccess& clipboard, ByteView encoded);
// Writes the files into a folder of their own under the staging folder and
// puts their top-level paths on the clipboard. Returns that folder.
std::filesystem::path write_remote_files(ClipboardAccess& clipboard, const std::vector<cliprdr::RemoteFile>& files);
// The process-wide staging folder (rdp/clip of the data directory), made
// private to the user.
std::filesystem::path clip_staging_dir();

LocalClipboard from_snapshot(const ClipboardSnapshot& snapshot);
// Text with every line end as CR LF, and back as LF.
std::string to_crlf(std::string_view text);
std::string to_lf(std::string_view text);

// The bytes that answer the server's request for a file offered at `path`.
Bytes read_file_range(const std::string& path, const cliprdr::FileContentsRequest& request);

}  // namespace velmora::rdp::clipboard_bridge
