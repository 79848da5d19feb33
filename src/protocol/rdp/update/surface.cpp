/*
 * Decodes a run of surface commands into a list in arrival order. Frame markers are copied across;
 * a bitmap command has its header checked, its payload cut out by length and then decoded by its
 * codec, which for codec 3 can yield several bitmaps. One bad command fails the whole call, so no
 * partial list is returned.
 */
#include "protocol/rdp/update/surface.hpp"

#include <algorithm>

#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/codec/nsc.hpp"

namespace velmora::rdp::surface {

namespace {
constexpr std::uint16_t CMDTYPE_SET_SURFACE_BITS = 1;
constexpr std::uint16_t CMDTYPE_FRAME_MARKER = 4;
constexpr std::uint16_t CMDTYPE_STREAM_SURFACE_BITS = 6;
}  // namespace

std::vector<SurfaceCommand> parse_commands(ReadCursor& r, const Palette& palette, RfxContext& rfx,
                                           const Rect& desktop) {
    std::vector<SurfaceCommand> out;
    // A single byte left over cannot hold a command type and is ignored.
    while (r.remaining() >= 2) {
        std::uint16_t type = r.read_u16_le();
        if (type == CMDTYPE_FRAME_MARKER) {
            SurfaceCommand::FrameMarker m;
            m.action = r.read_u16_le();
            m.frame_id = r.read_u32_le();
            out.push_back({m});
            continue;
        }
        if (type != CMDTYPE_SET_SURFACE_BITS && type != CMDTYPE_STREAM_SURFACE_BITS)
            fail(RdpError::Protocol, "unknown surface command type: 0x{:04x}", type);
        std::uint16_t left = r.read_u16_le(), top = r.read_u16_le();
        std::uint16_t right = r.read_u16_le(), bottom = r.read_u16_le();
        // Right and bottom are exclusive here, so equal edges mean an empty rectangle.
        if (left >= right || top >= bottom)
            fail(RdpError::Protocol, "surface bitmap destination rectangle is empty: ({},{})-({},{})", left, top, right,
                 bottom);
        std::uint8_t bpp = r.read_u8();
        std::uint8_t flags = r.read_u8();
        r.skip(1);
        std::uint8_t codec = r.read_u8();
        std::uint16_t width = r.read_u16_le(), height = r.read_u16_le();
        std::uint32_t length = r.read_u32_le();
        if (width == 0 || height == 0) fail(RdpError::Protocol, "surface bitmap size is zero: {}x{}", width, height);
        if (bpp == 0 || bpp > 32) fail(RdpError::Protocol, "invalid surface bitmap color depth: {}", bpp);
        if (flags & 0x01) r.skip(24);  // TS_COMPRESSED_BITMAP_HEADER_EX
        // Taken before any decoding, so the cursor stands at the next command however much the
        // decoder uses.
        ByteView data = r.read_slice(length);
        if (codec == 3) {
            // These bitmaps bring their own rectangles, so the size check below does not apply;
            // the origin is raised to the desktop's left and top.
            auto rects = rfx::decode(rfx, data, std::max(left, desktop.left), std::max(top, desktop.top), desktop);
            for (auto& b : rects)
                out.push_back({SurfaceCommand::Bitmap{b.left, b.top, b.width, b.height, b.right, b.bottom,
                                                      std::move(b.rgba)}});
            continue;
        }
        // The other codecs fill the rectangle exactly, with no scaling: edges 10 and 74 require a
        // width of 64.
        if (right - left != width || bottom - top != height)
            fail(RdpError::Protocol,
                 "surface bitmap size does not match destination rectangle: {}x{} vs ({},{})-({},{})", width, height,
                 left, top, right, bottom);
        Bytes pixels;
        switch (codec) {
        case 0: pixels = color::to_rgba(data, width, height, bpp, palette); break;
        case 1: pixels = nsc::decode(data, width, height); break;
        case 2: pixels = jpeg::decode(data, width, height); break;
        default: fail(RdpError::Unsupported, "server sent an unnegotiated surface bitmap codec: {}", codec);
        }
        // The result's edges are inclusive: an exclusive right of 74 becomes 73.
        out.push_back({SurfaceCommand::Bitmap{left, top, width, height, std::uint16_t(right - 1),
                                              std::uint16_t(bottom - 1), std::move(pixels)}});
    }
    return out;
}

}  // namespace velmora::rdp::surface
