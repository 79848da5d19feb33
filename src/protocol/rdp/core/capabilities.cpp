/*
 * Reads the server's capability sets into one flat struct and writes the client's own list. Both
 * directions share one framing: a 16-bit type, a 16-bit length that counts these four header
 * bytes, then the body. The reader cuts out each body as a slice before looking at its type, while
 * the writers go through one helper that fills in the length after the body is written. Order
 * support links the two, as the negotiated table has the same 32-byte form that the client
 * configuration carries.
 */
#include "protocol/rdp/core/capabilities.hpp"

namespace velmora::rdp::capabilities {

namespace {

// Positions in the 32-byte order table that negotiation may switch on. Each must stay below 32,
// because they index the arrays without a check.
constexpr int kOrderIndices[] = {0, 1, 2, 3, 4, 8, 10, 13, 14, 18, 19, 22, 24, 27};

// The length is known only after the body has run, so it is written as 0 and patched. The body
// must append to this same cursor. For write_brush it adds 4 bytes, and the patched length is 8.
template <class Body>
void write_set(WriteCursor& w, std::uint16_t type, Body&& body) {
    // Sets follow one another in a single buffer, so the length is measured from here and not from
    // the buffer's start.
    std::size_t start = w.length();
    w.write_u16_le(type);
    w.write_u16_le(0);
    body();
    std::size_t len = w.length() - start;
    // The cast below would silently drop the high bits of a longer set; 65535 is the largest
    // length that fits.
    if (len >= 65536) fail(RdpError::Encoding, "capability set too long");
    w.patch_u16_le(start + 2, std::uint16_t(len));
}

// A field at `offset` of a set body, bounds-checked against the body.
ReadCursor at(ByteView body, std::size_t offset) {
    // Every call starts again at the body's first byte, so fields can be read in any order. A body
    // that ends before the offset fails in the skip, one that ends inside the field fails in the
    // read.
    ReadCursor r(body);
    r.skip(offset);
    return r;
}

void write_u16s(WriteCursor& w, std::initializer_list<std::uint16_t> v) {
    for (auto x : v) w.write_u16_le(x);
}

}  // namespace

// The cursor must stand on the first set's header, and exactly count sets are consumed. A repeated
// set overwrites the values of the earlier one, and sets that do not appear leave the defaults.
ServerCapabilitySets parse_server_capability_sets(ReadCursor& r, std::uint16_t count) {
    if (count == 0) fail(RdpError::Protocol, "server capability sets lack desktop size");
    ServerCapabilitySets s;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t type = r.read_u16_le();
        std::uint16_t len = r.read_u16_le();
        // The length includes its own header, so a value below 4 would wrap the subtraction below.
        // A length of 8 means a body of 4 bytes.
        if (len < 4) fail(RdpError::Protocol, "unexpected capability set length: type={} length={}", type, len);
        // Taking the whole body here puts the cursor on the next header, however little of the
        // body a case reads.
        ByteView body = r.read_slice(len - 4u);
        switch (type) {
            case 0x0001: {
                // Covers the plain indexing of bytes 18 and 19 below, which has no check of its
                // own.
                at(body, 0).ensure(20);
                std::uint16_t extra = at(body, 10).read_u16_le();
                s.salted_checksum = (extra & ENC_SALTED_CHECKSUM) != 0;
                s.refresh_rect_supported = body[18] != 0;
                s.suppress_output_supported = body[19] != 0;
                break;
            }
            case 0x0002: {
                at(body, 0).ensure(16);
                s.preferred_bits_per_pixel = at(body, 0).read_u16_le();
                s.desktop_width = at(body, 8).read_u16_le();
                s.desktop_height = at(body, 10).read_u16_le();
                s.desktop_resize = at(body, 14).read_u16_le() != 0;
                break;
            }
            case 0x0003: {
                // The table occupies body bytes 32 to 63, so a shorter body fails. The bytes are
                // kept as sent, not reduced to 0 or 1.
                auto c = at(body, 32);
                auto v = c.read_slice(32);
                std::copy(v.begin(), v.end(), s.order_support.begin());
                break;
            }
            case 0x000D: s.input_flags = at(body, 0).read_u16_le(); break;
            case 0x0014: {
                // The first four bytes must be present although their value is dropped. The chunk
                // size is optional: a body of 4 to 7 bytes leaves it empty.
                at(body, 0).read_u32_le();
                if (body.size() >= 8) s.vc_chunk_size = at(body, 4).read_u32_le();
                break;
            }
            case 0x001A: s.multifragment_max_request_size = at(body, 0).read_u32_le(); break;
            case 0x001B: s.large_pointer_flags = std::uint16_t(at(body, 0).read_u16_le() & 0x0001); break;
            case 0x001C: s.surface_command_flags = at(body, 0).read_u32_le(); break;
            // Only the presence of the set counts; its codec list is not parsed.
            case 0x001D: s.bitmap_codecs_advertised = true; break;
            case 0x001E: s.frame_ack_max_unacknowledged = at(body, 0).read_u32_le(); break;
            default: break;
        }
    }
    // Catches both a list without set 0x0002 and one that announces a zero width or height.
    if (s.desktop_width == 0 || s.desktop_height == 0)
        fail(RdpError::Protocol, "server capability sets lack desktop size");
    return s;
}

// Any nonzero server byte becomes 1, and positions outside the list stay 0 whatever the server
// sent. A 5 at index 4 gives 1, while a 1 at index 5 gives 0.
std::array<std::uint8_t, 32> negotiate_order_support(const std::array<std::uint8_t, 32>& server) {
    std::array<std::uint8_t, 32> out{};
    for (int i : kOrderIndices) out[std::size_t(i)] = server[std::size_t(i)] ? 1 : 0;
    return out;
}

void write_brush(WriteCursor& w) {
    write_set(w, 0x000F, [&] { w.write_u32_le(2); });
}

void write_glyph_cache(WriteCursor& w) {
    write_set(w, 0x0010, [&] {
        static constexpr std::uint16_t cells[10] = {4, 4, 8, 8, 16, 32, 64, 128, 256, 2048};
        // Pairs of entry count and cell size: nine caches of 254 entries for cells of 4 to 256,
        // then one of 64 entries for cells of 2048.
        for (int i = 0; i < 10; ++i) write_u16s(w, {std::uint16_t(i == 9 ? 64 : 254), cells[i]});
        w.write_u32_le(0x01000100);  // fragment cache: 256 entries, 256 bytes
        write_u16s(w, {3, 0});
    });
}

void write_offscreen_cache(WriteCursor& w) {
    write_set(w, 0x0011, [&] {
        w.write_u32_le(0);
        write_u16s(w, {0, 0});
    });
}

void write_virtual_channel(WriteCursor& w, std::uint32_t chunk_size) {
    write_set(w, 0x0014, [&] {
        w.write_u32_le(0);
        w.write_u32_le(chunk_size);
    });
}

void write_sound(WriteCursor& w) {
    write_set(w, 0x000C, [&] { write_u16s(w, {1, 0}); });
}

void write_share(WriteCursor& w, std::uint16_t node_id) {
    write_set(w, 0x0009, [&] { write_u16s(w, {node_id, 0}); });
}

void write_color_cache(WriteCursor& w) {
    write_set(w, 0x000A, [&] { write_u16s(w, {6, 0}); });
}

void write_font(WriteCursor& w) {
    write_set(w, 0x000E, [&] { write_u16s(w, {1, 0}); });
}

void write_control(WriteCursor& w) {
    write_set(w, 0x0005, [&] { write_u16s(w, {0, 0, 2, 2}); });
}

void write_window_activation(WriteCursor& w) {
    write_set(w, 0x0007, [&] { write_u16s(w, {0, 0, 0, 0}); });
}

void write_bitmap_cache_v3_codec_id(WriteCursor& w) {
    write_set(w, 0x0006, [&] { w.write_u8(2); });
}

void write_multifragment_update(WriteCursor& w, std::uint32_t max_request_size) {
    write_set(w, 0x001A, [&] { w.write_u32_le(max_request_size); });
}

void write_large_pointer(WriteCursor& w, std::uint16_t flags) {
    write_set(w, 0x001B, [&] { w.write_u16_le(flags); });
}

void write_surface_commands(WriteCursor& w, std::uint32_t cmd_flags) {
    write_set(w, 0x001C, [&] {
        w.write_u32_le(cmd_flags);
        w.write_u32_le(0);
    });
}

// After the codec count, each codec is a 16-byte GUID, a one-byte id, a 16-bit property length and
// the properties. The lengths are literals, so any change to the properties must be carried into
// every length around them.
void write_bitmap_codecs(WriteCursor& w) {
    write_set(w, 0x001D, [&] {
        w.write_u8(3);
        static constexpr std::uint8_t rfx_guid[16] = {0x12, 0x2F, 0x77, 0x76, 0x72, 0xBD, 0x63, 0x44,
                                                      0xAF, 0xB3, 0xB7, 0x3C, 0x9C, 0x6F, 0x78, 0x86};
        w.write_slice(rfx_guid);
        w.write_u8(3);
        w.write_u16_le(49);
        w.write_u32_le(49);      // container length
        w.write_u32_le(1);       // CARDP_CAPS_CAPTURE_NON_CAC
        // The 8-byte block and the 29-byte block that follow make 37. With the three 32-bit fields
        // up to here that gives 49, the container length, which counts itself.
        w.write_u32_le(37);      // caps length
        w.write_u16_le(0xCBC0);  // TS_RFX_CAPS
        w.write_u32_le(8);
        w.write_u16_le(1);
        w.write_u16_le(0xCBC1);  // TS_RFX_CAPSET
        // Thirteen bytes of fields from the block type up to the loop, plus two entries of 8
        // bytes, make 29.
        w.write_u32_le(29);
        w.write_u8(1);
        w.write_u16_le(0xCFC0);
        w.write_u16_le(2);
        w.write_u16_le(8);
        for (std::uint8_t entropy : {1, 4}) {  // RLGR1, RLGR3
            w.write_u16_le(0x0100);
            w.write_u16_le(64);
            w.write_u8(0);
            w.write_u8(1);
            w.write_u8(1);
            w.write_u8(entropy);
        }
        static constexpr std::uint8_t nsc_guid[16] = {0xB9, 0x1B, 0x8D, 0xCA, 0x0F, 0x00, 0x4F, 0x15,
                                                      0x58, 0x9F, 0xAE, 0x2D, 0x1A, 0x87, 0xE2, 0xD6};
        w.write_slice(nsc_guid);
        w.write_u8(1);
        w.write_u16_le(3);
        w.write_u8(1);
        w.write_u8(1);
        w.write_u8(3);
        static constexpr std::uint8_t jpeg_guid[16] = {0xED, 0x9E, 0x0C, 0x43, 0xAF, 0x1B, 0xE6, 0x4C,
                                                       0x86, 0x9A, 0xCB, 0x8B, 0x37, 0xB6, 0x62, 0x37};
        w.write_slice(jpeg_guid);
        w.write_u8(2);
        w.write_u16_le(1);
        w.write_u8(75);
    });
}

void write_frame_acknowledge(WriteCursor& w, std::uint32_t max_unacknowledged) {
    write_set(w, 0x001E, [&] { w.write_u32_le(max_unacknowledged); });
}

// Appends the sets back to back and returns how many there are: 17 fixed ones and up to five that
// depend on the configuration.
std::uint16_t write_client_capability_sets(WriteCursor& w, const ClientCapabilityConfig& c) {
    write_set(w, 0x0001, [&] {
        // The sixth value lies at body offset 10, where the parser looks for the same flags, and
        // includes ENC_SALTED_CHECKSUM. The two bytes after the list are numbers 18 and 19.
        write_u16s(w, {1, 3, 0x0200, 0, 0, 0x041D, 0, 0, 0});
        w.write_u8(1);
        w.write_u8(1);
    });
    write_set(w, 0x0002, [&] {
        write_u16s(w, {c.color_depth, 1, 1, 1, c.desktop_width, c.desktop_height, 0, 1, 1});
        w.write_u8(0);
        w.write_u8(0x0A);
        write_u16s(w, {1, 0});
    });
    write_set(w, 0x0003, [&] {
        w.write_zeros(16);
        w.write_u32_le(0);
        write_u16s(w, {1, 20, 0, 1, 0, 0x00AA});
        // The 32 bytes written before this put the table at the offset where the parser reads it.
        w.write_slice(c.order_support);
        write_u16s(w, {0, 0x0006});
        w.write_u32_le(0);
        w.write_u32_le(230400);
        write_u16s(w, {0, 0, 0, 0});
    });
    write_set(w, 0x0013, [&] {
        w.write_u16_le(0x0003);
        w.write_u8(0);
        // Must equal the size of kBitmapCacheCells, whose entries are written one by one below.
        w.write_u8(5);
        // Entry counts without the persistent bit (31): xrdp reads the whole
        // 32-bit word as the count, takes the bit for a huge cell and fills
        // past the announced entries, which the cache must refuse.
        for (std::uint16_t entries : kBitmapCacheCells) w.write_u32_le(entries);
        w.write_zeros(12);
    });
    write_set(w, 0x0008, [&] { write_u16s(w, {1, 128, 128}); });
    write_set(w, 0x000D, [&] {
        write_u16s(w, {c.input_flags, 0});
        w.write_u32_le(c.keyboard_layout);
        w.write_u32_le(4);
        w.write_u32_le(0);
        w.write_u32_le(12);
        w.write_zeros(64);
    });
    write_brush(w);
    write_glyph_cache(w);
    write_offscreen_cache(w);
    write_virtual_channel(w, c.vc_chunk_size);
    write_sound(w);
    write_share(w, c.share_node_id);
    write_color_cache(w);
    write_font(w);
    write_control(w);
    write_window_activation(w);
    write_bitmap_cache_v3_codec_id(w);
    // Counts the sets written unconditionally above, six inline and eleven through helpers; adding
    // or removing one must change this number.
    std::uint16_t n = 17;
    // The comma keeps the count increment under the same condition as the write. This set and the
    // surface commands are sent even for a value of 0, while large pointer and frame acknowledge
    // also need a nonzero value.
    if (c.multifragment_max_request_size) write_multifragment_update(w, *c.multifragment_max_request_size), ++n;
    if (c.large_pointer_flags && *c.large_pointer_flags) write_large_pointer(w, *c.large_pointer_flags), ++n;
    if (c.surface_command_flags) write_surface_commands(w, *c.surface_command_flags), ++n;
    if (c.bitmap_codecs) write_bitmap_codecs(w), ++n;
    if (c.frame_ack_max_unacknowledged && *c.frame_ack_max_unacknowledged)
        write_frame_acknowledge(w, *c.frame_ack_max_unacknowledged), ++n;
    return n;
}

}  // namespace velmora::rdp::capabilities
