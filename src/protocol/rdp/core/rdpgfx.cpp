/*
 * Decodes the server's graphics commands and turns them into calls on the surfaces. process splits
 * a message into commands and gives each body to handle, which checks the fields, calls
 * GfxSurfaces and collects what the caller has to act on in a GfxOutcome: replies to send and a
 * new desktop size. Drawing between a start and an end of frame reaches the framebuffer at the end
 * of the frame; outside a frame it is composed at once. The in_frame flag and frame counter live
 * in GfxSurfaces, so they carry over from one message to the next.
 */
#include "protocol/rdp/core/rdpgfx.hpp"

#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"

namespace velmora::rdp::rdpgfx {

namespace {

constexpr std::uint16_t CAPS_ADVERTISE = 0x0012;
constexpr std::uint16_t FRAME_ACKNOWLEDGE = 0x000D;
constexpr std::uint32_t MAX_RESET_MONITORS = 16;
constexpr std::uint32_t MAX_IMPORT_ENTRIES = 5462;
constexpr std::uint16_t MAX_CACHE_SLOT = 4096;

// Maps the wire format to whether the pixels carry alpha: 0x20 is without, 0x21 with. Any other
// value ends the message with an error.
bool pixel_format_alpha(std::uint8_t format) {
    if (format != 0x20 && format != 0x21) fail(RdpError::Protocol, "rdpgfx invalid pixel format: 0x{:02x}", format);
    return format == 0x21;
}

std::uint16_t cache_slot(ReadCursor& r) {
    const std::uint16_t slot = r.read_u16_le();
    // Slots are numbered from 1, so 0 is as invalid as 4097.
    if (slot == 0 || slot > MAX_CACHE_SLOT) fail(RdpError::Protocol, "rdpgfx invalid cache slot: {}", slot);
    return slot;
}

// Called after each drawing command. Inside a frame it does nothing, since ENDFRAME composes the
// whole frame in one go and half-drawn states stay off the framebuffer.
void compose_now(GfxSurfaces& s, Framebuffer& fb) {
    if (!s.in_frame) s.update(fb);
}

void handle(std::uint16_t cmd, ReadCursor& r, GfxSurfaces& s, Framebuffer& fb, GfxOutcome& out) {
    switch (cmd) {
    case 0x0001: {  // WIRE_TO_SURFACE_1
        WireToSurface w;
        w.surface_id = r.read_u16_le();
        w.codec_id = r.read_u16_le();
        w.alpha = pixel_format_alpha(r.read_u8());
        w.rect = read_rect(r);
        // The length comes from the server and is read first; read_slice then takes that many
        // bytes as a view into the message, so w must not outlive it.
        w.data = r.read_slice(r.read_u32_le());
        s.surface_command(w);
        compose_now(s, fb);
        return;
    }
    case 0x0002: {  // WIRE_TO_SURFACE_2
        // Unlike the first variant this one carries no rectangle, so w.rect keeps its default.
        WireToSurface w;
        w.surface_id = r.read_u16_le();
        w.codec_id = r.read_u16_le();
        r.skip(4);  // codecContextId
        w.alpha = pixel_format_alpha(r.read_u8());
        w.data = r.read_slice(r.read_u32_le());
        s.surface_command(w);
        compose_now(s, fb);
        return;
    }
    case 0x0003: r.skip(6); return;  // DELETE_ENCODING_CONTEXT
    case 0x0004: {                   // SOLIDFILL
        const std::uint16_t id = r.read_u16_le();
        const std::uint8_t b = r.read_u8(), g = r.read_u8(), red = r.read_u8();
        r.skip(1);
        const std::uint16_t count = r.read_u16_le();
        std::vector<Rect> rects;
        // The reservation is capped by what the body can hold at 8 bytes a rectangle: a count of
        // 65535 with 16 bytes left reserves 2.
        rects.reserve(std::min<std::size_t>(count, r.remaining() / 8));
        for (std::uint16_t i = 0; i < count; ++i) rects.push_back(read_rect(r));
        // The wire order is blue, green, red and a fourth byte that is skipped; the fill takes red
        // first and is made opaque.
        const std::uint8_t colour[4] = {red, g, b, 0xFF};
        s.solid_fill(id, colour, rects);
        compose_now(s, fb);
        return;
    }
    case 0x0005: {  // SURFACE_TO_SURFACE
        const std::uint16_t src = r.read_u16_le(), dst = r.read_u16_le();
        const Rect rect = read_rect(r);
        auto points = read_points(r);
        s.surface_to_surface(src, dst, rect, points);
        compose_now(s, fb);
        return;
    }
    case 0x0006: {  // SURFACE_TO_CACHE
        const std::uint16_t id = r.read_u16_le();
        r.skip(8);  // cacheKey
        const std::uint16_t slot = cache_slot(r);
        const Rect rect = read_rect(r);
        // Only the cache changes here, so there is nothing to compose.
        s.surface_to_cache(id, slot, rect);
        return;
    }
    case 0x0007: {  // CACHE_TO_SURFACE
        const std::uint16_t slot = cache_slot(r);
        const std::uint16_t id = r.read_u16_le();
        auto points = read_points(r);
        s.cache_to_surface(slot, id, points);
        compose_now(s, fb);
        return;
    }
    case 0x0008: s.evict(cache_slot(r)); return;
    case 0x0009: {  // CREATESURFACE
        const std::uint16_t id = r.read_u16_le(), w = r.read_u16_le(), h = r.read_u16_le();
        const std::uint8_t format = r.read_u8();
        if (w > gfx::MAX_SURFACE_SIDE || h > gfx::MAX_SURFACE_SIDE)
            fail(RdpError::Protocol, "rdpgfx surface size out of range: {}x{}", w, h);
        s.create(id, w, h, format);
        return;
    }
    case 0x000A: s.remove(r.read_u16_le()); return;
    case 0x000B:  // STARTFRAME
        r.skip(4);
        // Kept in the surfaces so that later commands, also those of a following message, belong
        // to this frame until ENDFRAME.
        s.frame_id = r.read_u32_le();
        s.in_frame = true;
        return;
    case 0x000C: {  // ENDFRAME
        const std::uint32_t frame = r.read_u32_le();
        // Composes everything drawn since STARTFRAME, before the acknowledge is queued.
        s.update(fb);
        s.in_frame = false;
        // Incremented before the reply is written, so the count sent includes this frame.
        ++s.frames_decoded;
        // 8 bytes of header and three 32-bit fields make the 20 that are also written as the
        // length.
        WriteCursor w = WriteCursor::with_capacity(20);
        w.write_u16_le(FRAME_ACKNOWLEDGE);
        w.write_u16_le(0);
        w.write_u32_le(20);
        w.write_u32_le(0);  // QUEUE_DEPTH_UNAVAILABLE
        w.write_u32_le(frame);
        w.write_u32_le(s.frames_decoded);
        out.replies.push_back(w.take());
        return;
    }
    case 0x000E: {  // RESETGRAPHICS
        const std::uint32_t w = r.read_u32_le(), h = r.read_u32_le(), monitors = r.read_u32_le();
        // Checked before the sizes are narrowed to 16 bits for out.reset and before the monitor
        // count is multiplied.
        if (w > MAX_DESKTOP_SIDE || h > MAX_DESKTOP_SIDE || monitors > MAX_RESET_MONITORS)
            fail(RdpError::Protocol, "rdpgfx reset graphics size out of range: {}x{} monitors {}", w, h, monitors);
        // Monitor definitions take 20 bytes each and are not used: two monitors skip 40 bytes.
        r.skip(std::size_t(monitors) * 20);
        s.reset();
        // The framebuffer is not resized here; the caller gets the size. With several resets in
        // one message the last one stands.
        out.reset = {std::uint16_t(w), std::uint16_t(h)};
        return;
    }
    case 0x000F: {  // MAPSURFACETOOUTPUT
        const std::uint16_t id = r.read_u16_le();
        r.skip(2);
        const std::uint32_t x = r.read_u32_le(), y = r.read_u32_le();
        s.map_to_output(id, x, y);
        return;
    }
    case 0x0010:  // CACHEIMPORTOFFER
    case 0x0011: {  // CACHEIMPORTREPLY
        const std::uint16_t count = r.read_u16_le();
        if (count > MAX_IMPORT_ENTRIES) fail(RdpError::Protocol, "rdpgfx cache import count out of range: {}", count);
        // An offer entry is 12 bytes and a reply entry 2, so three entries skip 36 or 6 bytes.
        r.skip(std::size_t(count) * (cmd == 0x0010 ? 12 : 2));
        return;
    }
    case 0x0013: return;  // CAPSCONFIRM
    case 0x0015:
    case 0x0018: r.skip(10); return;
    case 0x0016:
    case 0x0019:
    case 0x001A: return;
    case 0x0017: {  // MAPSURFACETOSCALEDOUTPUT, drawn unscaled
        // Demands the full 20-byte body although only 12 bytes are read: the last 8 would be the
        // scaled size.
        r.ensure(20);
        const std::uint16_t id = r.read_u16_le();
        r.skip(2);
        const std::uint32_t x = r.read_u32_le(), y = r.read_u32_le();
        s.map_to_output(id, x, y);
        return;
    }
    default: fail(RdpError::Unsupported, "rdpgfx command 0x{:04x} not implemented", cmd);
    }
}

}  // namespace

// Ordered from the newest version to the oldest. The static is built on the first call, so the
// reference stays valid for the rest of the program.
const std::vector<CapsSet>& default_caps() {
    static const std::vector<CapsSet> sets{
        {0x000A0701, 4, 0x82}, {0x000A0600, 4, 0x02}, {0x000A0502, 4, 0x02}, {0x000A0400, 4, 0x02},
        {0x000A0301, 4, 0x02}, {0x000A0200, 4, 0x02}, {0x000A0100, 4, 0x02}, {0x000A0002, 4, 0x02},
        {0x00080105, 4, 0x12}, {0x00080004, 4, 0x02},
    };
    return sets;
}

Bytes build_caps_advertise_for(const std::vector<CapsSet>& sets) {
    // 10 bytes of header and set count, then 8 plus the data for each set; the ten default sets
    // give 10 + 10 * 12 = 130. Summed in 64 bits so that large data lengths show up in the check
    // below instead of wrapping.
    std::uint64_t length = 10;
    for (const auto& c : sets) length += 8 + std::uint64_t(c.data_length);
    if (length > 0xFFFFFFFFu || sets.size() > 0xFFFF) fail(RdpError::Encoding, "rdpgfx caps advertise too long: {}", length);
    WriteCursor w;
    w.write_u16_le(CAPS_ADVERTISE);
    w.write_u16_le(0);
    w.write_u32_le(std::uint32_t(length));
    w.write_u16_le(std::uint16_t(sets.size()));
    for (const auto& c : sets) {
        w.write_u32_le(c.version);
        w.write_u32_le(c.data_length);
        // The flags field, then zeros up to the declared data length.
        if (c.data_length >= 4) {
            w.write_u32_le(c.flags);
            w.write_zeros(c.data_length - 4);
        } else {
            w.write_zeros(c.data_length);
        }
    }
    return w.take();
}

Bytes build_caps_advertise() { return build_caps_advertise_for(default_caps()); }

Rect read_rect(ReadCursor& r) {
    const std::uint16_t left = r.read_u16_le(), top = r.read_u16_le(), right = r.read_u16_le(), bottom = r.read_u16_le();
    // Empty rectangles are refused along with inverted ones, so callers can count on a width and
    // height of at least 1.
    if (left >= right || top >= bottom)
        fail(RdpError::Protocol, "rdpgfx invalid rectangle: ({},{})-({},{})", left, top, right, bottom);
    return Rect{left, top, right, bottom};
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> read_points(ReadCursor& r) {
    const std::uint16_t count = r.read_u16_le();
    // Checks the whole list before memory is reserved for it; a count of 3 needs 12 bytes.
    r.ensure(std::size_t(count) * 4);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> points;
    points.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint16_t x = r.read_u16_le(), y = r.read_u16_le();
        points.emplace_back(x, y);
    }
    return points;
}

GfxOutcome process(GfxSurfaces& surfaces, Framebuffer& fb, ByteView message) {
    GfxOutcome out;
    ReadCursor r(message);
    // Fewer than 8 trailing bytes cannot hold a header and are ignored.
    while (r.remaining() >= 8) {
        const std::uint16_t cmd = r.read_u16_le();
        r.skip(2);
        const std::uint32_t length = r.read_u32_le();
        // The length includes the 8 header bytes; a smaller value would wrap the subtraction
        // below, while 8 itself means an empty body.
        if (length < 8) fail(RdpError::Protocol, "rdpgfx header too short: {}", length);
        // Each command reads from a cursor limited to its own body, so bytes a handler leaves
        // unread do not shift the next header, and a handler cannot run into it.
        ReadCursor body = r.sub_cursor(length - 8);
        handle(cmd, body, surfaces, fb, out);
    }
    return out;
}

}  // namespace velmora::rdp::rdpgfx
