// The X clipboard (the CLIPBOARD selection). Contents are read through xclip,
// bounded in time and size; changes are counted from the XFixes owner
// notifications on a connection of the watcher's own; writes are answered by
// one connection of this process that owns the selection and serves its
// types itself, so no helper process outlives a write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clipboard_snapshot.hpp"
#include "core/error.hpp"

namespace velmora::clipboard_x11 {

// DISPLAY is set.
bool has_display();

// The types the clipboard's owner offers; empty when nobody owns it.
std::vector<std::string> targets();
// One type's bytes; nothing when it cannot be read within the bounds.
std::optional<std::string> read(std::string_view target);
// The plain text; nothing when there is none, it cannot be read or it is
// not UTF-8.
std::optional<std::string> read_text();

// One snapshot of the clipboard; nothing when it offers files that cannot be
// read. Fields that cannot be read (or text that is not UTF-8) stay empty.
std::optional<ClipboardSnapshot> read_snapshot();

// 8-bit RGBA of a PNG; nothing when it does not decode.
std::optional<ClipboardImage> decode_png(std::string_view png);

// Counts the changes of the clipboard's owner on a connection of its own.
// One thread at a time.
class ChangeWatch {
public:
    // An error when the display cannot be opened or lacks XFixes (no display
    // is an ordinary case, not an exception).
    static Fallible<std::unique_ptr<ChangeWatch>> open();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Blocks until the server sent something (or the connection ended);
    // false when `stop_fd` became readable first.
    bool wait_for_server(int stop_fd);
    // 1 and the notifications seen so far; nothing once the connection is lost.
    std::optional<std::uint64_t> change_count();

    struct Impl;

private:
    explicit ChangeWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Puts the given types (name, bytes) on the clipboard, replacing its
// contents. Throws Error when there is no display or the selection cannot
// be taken.
void write(std::vector<std::pair<std::string, std::string>> types);
void write_text(const std::string& text);
void write_html(const std::string& html);
// A complete image file, PNG or BMP.
void write_image(std::string_view encoded);
// Local paths, offered as text/uri-list and as the file managers' copy list.
void write_files(const std::vector<std::string>& paths);

}  // namespace velmora::clipboard_x11
