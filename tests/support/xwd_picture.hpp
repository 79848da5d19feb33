// The root window of an X display as RGBA rows, read from `xwd -root`
// (ZPixmap, 32 bits a pixel), to compare a client's picture with.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// Captures a display's root window through an xwd dump file and converts it to tightly packed
// RGBA, four bytes a pixel, top row first. xwd_root() runs the tool, reads header fields with
// xwd_be32(), checks the sizes and then unpacks each pixel by the dump's own byte order and colour
// masks. A failed command, a short file or another pixel size gives nullopt.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

inline std::uint32_t xwd_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline std::optional<Picture> xwd_root(const std::string& display, const std::filesystem::path& file) {
    std::string cmd = "xwd -root -silent -display " + display + " -out " + file.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    // The last header field read below ends at byte 79, so this keeps xwd_be32(), which checks no
    // bounds, inside the buffer.
    if (b.size() < 100) return std::nullopt;
    const std::uint32_t header = xwd_be32(b, 0), width = xwd_be32(b, 16), height = xwd_be32(b, 20), order = xwd_be32(b, 28),
                        bpp = xwd_be32(b, 44), line = xwd_be32(b, 48), red = xwd_be32(b, 56), green = xwd_be32(b, 60),
                        blue = xwd_be32(b, 64), colours = xwd_be32(b, 76);
    // Pixels follow the header and a table of 12-byte colour entries: a header of 107 and 256
    // colours put them at 3179.
    const std::size_t data = header + std::size_t(colours) * 12;
    if (bpp != 32 || b.size() < data + std::size_t(line) * height) return std::nullopt;
    // Mask 0xff00 on pixel 0x123456 leaves 0x3400, shifted by 8 to 0x34.
    auto channel = [](std::uint32_t p, std::uint32_t mask) {
        return std::uint8_t((p & mask) >> std::countr_zero(mask));
    };
    Picture pic{int(width), int(height), std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            // Source rows advance by the dump's line length, which may include padding; the output
            // has none.
            const std::uint8_t* s = b.data() + data + y * line + x * 4;
            const std::uint32_t p = order == 0 ? (s[0] | s[1] << 8 | s[2] << 16 | std::uint32_t(s[3]) << 24)
                                               : (std::uint32_t(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3]);
            std::uint8_t* o = pic.rgba.data() + (y * width + x) * 4;
            o[0] = channel(p, red);
            o[1] = channel(p, green);
            o[2] = channel(p, blue);
            o[3] = 255;
        }
    return pic;
}

}  // namespace velmora::test
