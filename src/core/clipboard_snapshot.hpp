// Everything usable that the system clipboard held at one change, as the
// clipboard watcher read it. Built once and shared read-only by every
// receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ClipboardImage {
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, top row first
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ClipboardSnapshot {
    std::string text;  // empty: none, or not readable as UTF-8
    std::string html;
    // Local paths or "file://" URIs, in the clipboard's order.
    std::vector<std::string> files;
    std::optional<ClipboardImage> image;
};

}  // namespace velmora
