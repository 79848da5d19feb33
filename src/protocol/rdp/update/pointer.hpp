// Pointer shapes: the attribute structures, the XOR/AND masks turned into a
// straight RGBA image, the cursor message the user interface receives, and
// the pointer cache of encoded messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct PointerImage {
    Bytes rgba;  // width x height, R G B A, top row first
    std::uint16_t hot_x = 0, hot_y = 0;
    std::uint16_t width = 0, height = 0;
};

using CursorMessage = std::shared_ptr<const Bytes>;

class PointerCache {
public:
    static constexpr std::uint16_t kEntries = 128;
    void store(std::uint16_t index, CursorMessage message);
    CursorMessage get(std::uint16_t index) const;

private:
    std::array<CursorMessage, kEntries> entries_{};
};

namespace pointer {

inline constexpr std::uint16_t kMaxSize = 384;

Bytes encode_hidden();
Bytes encode_default();
Bytes encode_image(const PointerImage& image);

// A pointer update's fields, the masks pointing into the update.
struct PointerShape {
    std::uint16_t index = 0;
    std::uint16_t hot_x = 0, hot_y = 0;
    std::uint16_t width = 0, height = 0;
    std::uint16_t xor_bpp = 0;
    ByteView xor_mask, and_mask;
};
PointerShape read_pointer_attribute(ReadCursor& r, std::uint16_t xor_bpp);
PointerShape read_new_pointer(ReadCursor& r);
PointerShape read_large_pointer(ReadCursor& r);
// The cursor message of the shape, its image built in place: what
// encode_image(build_cursor_image(...)) gives, with the same checks.
Bytes build_cursor_message(const PointerShape& shape, const Palette& palette);

std::pair<std::uint16_t, PointerImage> parse_pointer_attribute(ReadCursor& r, std::uint16_t xor_bpp,
                                                               const Palette& palette);
std::pair<std::uint16_t, PointerImage> parse_new_pointer(ReadCursor& r, const Palette& palette);
std::pair<std::uint16_t, PointerImage> parse_large_pointer(ReadCursor& r, const Palette& palette);
PointerImage build_cursor_image(std::uint16_t hot_x, std::uint16_t hot_y, std::uint16_t width, std::uint16_t height,
                                std::uint16_t xor_bpp, ByteView xor_mask, ByteView and_mask, const Palette& palette);

}  // namespace pointer
}  // namespace velmora::rdp
