/*
 * Checks the capability exchange and the PDUs around it byte by byte: share headers, the server's
 * Demand Active, the client's Confirm Active and the finalization messages. Small builders
 * assemble server capability sets, demand_active wraps them into a PDU, and the parser's result or
 * its exact error is compared. For the client side the tests read sizes and fields at fixed
 * offsets in the built bytes. A data PDU has 18 bytes of headers, so its body starts at offset 18
 * throughout.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/gdi/cache.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace activation_test {

using test::bytes;
using test::concat;
using test::u32le;

// Little-endian and unchecked: the caller must make sure that at + 1 is inside the buffer.
std::uint16_t u16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
Bytes le16(std::uint16_t v) { return bytes({v & 0xFF, v >> 8}); }

// The length field counts its own 4-byte header too, so a 20-byte body is announced as 24.
Bytes cap_set(std::uint16_t type, const Bytes& body) {
    return concat(concat(le16(type), le16(std::uint16_t(body.size() + 4))), body);
}
// Offsets are relative to the body, after the set's header: the extra flags at 10, the two support
// bytes at 18 and 19.
Bytes general(std::uint16_t extra, std::uint8_t refresh, std::uint8_t suppress) {
    Bytes b(20, 0);
    b[10] = std::uint8_t(extra);
    b[11] = std::uint8_t(extra >> 8);
    b[18] = refresh;
    b[19] = suppress;
    return cap_set(0x0001, b);
}
Bytes bitmap(std::uint16_t w, std::uint16_t h) {
    Bytes b(24, 0);
    b[0] = 32;
    // Width and height are little-endian, so 1280 (0x0500) is stored as 00 05.
    b[8] = std::uint8_t(w), b[9] = std::uint8_t(w >> 8);
    b[10] = std::uint8_t(h), b[11] = std::uint8_t(h >> 8);
    b[14] = 1;
    return cap_set(0x0002, b);
}
Bytes order(std::uint8_t fill) {
    Bytes b(84, 0);
    // The 32 bytes from offset 32 are the order support flags, one byte per order.
    std::fill(b.begin() + 32, b.begin() + 64, fill);
    return cap_set(0x0003, b);
}

TEST(ShareHeaders, control_and_data_headers) {
    struct Case {
        Bytes in;
        std::uint16_t type;
        std::size_t consumed;
    } cases[] = {
        {bytes({0x00, 0x80, 0x41, 0, 0, 0, 0, 0, 0xEE}), 0x41, 8},
        {bytes({4, 0, 0x17, 0, 0xEE, 0xEE}), 7, 4},
        {bytes({5, 0, 0x07, 0, 0xEE, 0xEE}), 7, 4},
        {bytes({6, 0, 0x11, 0, 0xE9, 0x03, 0xEE}), 1, 6},
    };
    // 0x17 and 0x07 both give type 7, as only the low four bits count. A stated length of 4 or 5
    // consumes 4 bytes, while 6 has room for the source field and consumes 6. The first case
    // starts with 0x8000 in place of a length, keeps its type 0x41 whole and takes 8 bytes. The
    // trailing 0xEE bytes must stay unread.
    for (const auto& c : cases) {
        ReadCursor r(c.in);
        EXPECT_EQ(pdu::read_share_control_header(r).pdu_type, c.type);
        EXPECT_EQ(r.position(), c.consumed);
    }
    Bytes three = bytes({3, 0, 0x17, 0});
    ReadCursor r3(three);
    EXPECT_RDP_ERROR(pdu::read_share_control_header(r3), RdpError::Protocol, "unexpected share control length: 3");

    // With no body the PDU is just its 18 header bytes: channel 1007 appears as EF 03, the share
    // id as 34 12 00 00, and type 36 stands at offset 14.
    Bytes shutdown = activation::build_shutdown_request(0x1234, 1007);
    EXPECT_EQ(shutdown, bytes({18, 0, 0x17, 0, 0xEF, 0x03, 0x34, 0x12, 0, 0, 0, 1, 18, 0, 36, 0, 0, 0}));
    // 65517 + 18 = 65535 is the largest total the 16-bit length field can hold; one more byte must
    // be refused.
    EXPECT_EQ(pdu::build_data_pdu(1, 1, 2, Bytes(65517)).size(), 65535u);
    EXPECT_RDP_ERROR(pdu::build_data_pdu(1, 1, 2, Bytes(65518)), RdpError::Encoding, "share data pdu too long");

    BulkContext bulk;
    Bytes data = concat(Bytes(12, 0), bytes({0xAA, 0xBB}));
    data[8] = 2;          // pduType2
    data[10] = 0xFF;      // compressedLength: ignored when not compressed
    ReadCursor rd(data);
    auto h = pdu::read_share_data_header(rd);
    EXPECT_EQ(h.pdu_type2, 2);
    // The begin and end come from two separate reads, so an uncompressed body has to be a view of
    // the cursor's own bytes, and reading it must not move the cursor.
    EXPECT_EQ(Bytes(pdu::read_data_pdu_body(rd, h, bulk).view().begin(),
                    pdu::read_data_pdu_body(rd, h, bulk).view().end()),
              bytes({0xAA, 0xBB}));
    // A flush on a body sent uncompressed still empties the history the next matches read.
    bulk.mppc.history_offset = 100;
    bulk.mppc.history[0] = 0x55;
    data[9] = 0x81;  // PACKET_FLUSHED, 64K MPPC, not compressed
    ReadCursor rf(data);
    const auto flushed = pdu::read_share_data_header(rf);
    const auto plain = pdu::read_data_pdu_body(rf, flushed, bulk);
    EXPECT_EQ(Bytes(plain.view().begin(), plain.view().end()), bytes({0xAA, 0xBB}));
    EXPECT_EQ(bulk.mppc.history_offset, 0u);
    EXPECT_EQ(bulk.mppc.history[0], 0);
    ShareDataHeader compressed{18, 2, 0x21};
    ReadCursor empty;
    EXPECT_EQ(pdu::read_data_pdu_body(empty, compressed, bulk).view().size(), 0u);
    // The compressed length includes the 18 header bytes, so 17 cannot even cover those.
    compressed.compressed_length = 17;
    EXPECT_RDP_ERROR(pdu::read_data_pdu_body(empty, compressed, bulk), RdpError::Protocol,
                     "compressed data pdu too short: 17");
    Bytes short_hdr = bytes({1, 2, 3});
    ReadCursor rs(short_hdr);
    EXPECT_RDP_ERROR(pdu::read_share_data_header(rs), RdpError::Underrun, "need 4 bytes, have 3");
}

// Leaving combined negative derives the length from the sets plus 4 bytes for the count and
// padding. Passing a value forces a length that need not match.
Bytes demand_active(const Bytes& sets, std::uint16_t count, int combined = -1) {
    std::uint16_t len = std::uint16_t(combined >= 0 ? combined : int(sets.size() + 4));
    Bytes b = concat(u32le(0x103EA), concat(le16(4), le16(len)));
    b = concat(b, bytes({'R', 'D', 'P', 0}));
    b = concat(b, concat(le16(count), le16(0)));
    return concat(concat(b, sets), u32le(0x99));  // sessionId
}

TEST(Capabilities, server_sets) {
    Bytes sets = concat(concat(general(0x0010, 1, 0), bitmap(1280, 800)), order(1));
    Bytes da = demand_active(sets, 3);
    ReadCursor r(da);
    auto d = activation::parse_demand_active(r);
    EXPECT_EQ(d.share_id, 0x103EAu);
    EXPECT_EQ(d.capabilities.desktop_width, 1280);
    EXPECT_EQ(d.capabilities.desktop_height, 800);
    EXPECT_TRUE(d.capabilities.salted_checksum);
    EXPECT_TRUE(d.capabilities.refresh_rect_supported);
    EXPECT_FALSE(d.capabilities.suppress_output_supported);
    EXPECT_FALSE(d.capabilities.vc_chunk_size || d.capabilities.multifragment_max_request_size ||
                 d.capabilities.large_pointer_flags || d.capabilities.surface_command_flags);
    auto client = capabilities::negotiate_order_support(d.capabilities.order_support);
    int ones = 0;
    for (auto b : client) ones += b;
    // The server offers every order here, so the 14 that remain are the client's own choice, with
    // orders 0, 13 and 27 among them and 5 left out.
    EXPECT_EQ(ones, 14);
    EXPECT_EQ(client[0] + client[27] + client[13], 3);
    EXPECT_EQ(client[5], 0);

    // The 0x0014 set stops after its flags, so no chunk size can be read. The 0x001B value 3 is
    // cut down to its low bit, and the unknown type 0x7777 is skipped by its length.
    Bytes more = concat(bitmap(1024, 768), cap_set(0x0014, u32le(0)));
    more = concat(more, cap_set(0x001B, le16(3)));
    more = concat(more, cap_set(0x7777, Bytes(3, 1)));
    Bytes da2 = demand_active(more, 4);
    ReadCursor r2(da2);
    auto d2 = activation::parse_demand_active(r2);
    EXPECT_FALSE(d2.capabilities.salted_checksum) << "no General set: unsalted";
    EXPECT_FALSE(d2.capabilities.vc_chunk_size) << "flags only";
    EXPECT_EQ(d2.capabilities.large_pointer_flags, 0x0001);
    Bytes da3 = demand_active(concat(bitmap(1024, 768), cap_set(0x0014, concat(u32le(0), u32le(1600)))), 2);
    ReadCursor r3(da3);
    EXPECT_EQ(activation::parse_demand_active(r3).capabilities.vc_chunk_size, 1600u);

    // A zero width counts as no desktop size. A set length of 3 is below its 4-byte header, and a
    // combined length of 3 below the count and padding. The last PDU announces a 32-byte source
    // name with one byte left.
    struct Bad {
        Bytes pdu;
        RdpError kind;
        std::string message;
    } bad[] = {
        {demand_active(concat(general(0, 1, 1), bitmap(0, 800)), 2), RdpError::Protocol,
         "server capability sets lack desktop size"},
        {demand_active(bytes({0x02, 0x00, 0x03, 0x00}), 1), RdpError::Protocol,
         "unexpected capability set length: type=2 length=3"},
        {demand_active({}, 0, 3), RdpError::Protocol, "unexpected Demand Active capability set length: 3"},
        {demand_active({}, 0, 4), RdpError::Protocol, "server capability sets lack desktop size"},
        {demand_active(cap_set(0x0002, Bytes(10, 0)), 1), RdpError::Underrun, "need 16 bytes, have 10"},
        {bytes({1, 0, 0, 0, 0x20, 0, 8, 0, 1}), RdpError::Underrun, "need 32 bytes, have 1"},
    };
    for (const auto& b : bad) {
        ReadCursor rb(b.pdu);
        EXPECT_RDP_ERROR(activation::parse_demand_active(rb), b.kind, b.message);
    }
}

TEST(Activation, confirm_active_and_finalization_sizes) {
    ClientCapabilityConfig c;
    c.desktop_width = 1024;
    c.desktop_height = 768;
    WriteCursor w;
    EXPECT_EQ(capabilities::write_client_capability_sets(w, c), 17);
    EXPECT_EQ(w.length(), 423u);
    // 26 bytes precede the 423 bytes of sets, giving 449. The combined length adds only the count
    // and padding to the sets: 423 + 4 = 427.
    Bytes ca = activation::build_confirm_active(0x103EA, 1007, c);
    EXPECT_EQ(ca.size(), 449u);
    EXPECT_EQ(u16(ca, 0), 449);
    EXPECT_EQ(u16(ca, 2), 0x0013);
    EXPECT_EQ(u16(ca, 14), 427) << "lengthCombinedCapabilities";
    EXPECT_EQ(u16(ca, 22), 17);

    // These five options each add a set, 17 + 5 = 22. Setting two of them back to zero below
    // leaves those sets out, giving 20.
    c.multifragment_max_request_size = 0x100000;
    c.large_pointer_flags = 1;
    c.surface_command_flags = 0x52;
    c.bitmap_codecs = true;
    c.frame_ack_max_unacknowledged = 2;
    WriteCursor all;
    EXPECT_EQ(capabilities::write_client_capability_sets(all, c), 22);
    EXPECT_EQ(all.length(), 572u);
    c.large_pointer_flags = 0;
    c.frame_ack_max_unacknowledged = 0;
    WriteCursor some;
    EXPECT_EQ(capabilities::write_client_capability_sets(some, c), 20);

    PersistentKeyLists none;
    Bytes pkl = activation::build_persistent_key_list(1, 1007, none);
    // 18 header bytes, ten 16-bit counts, a flags byte and 3 bytes of padding. The flags follow
    // the counts at body offset 20, and 0x03 marks the first and last PDU in one.
    EXPECT_EQ(pkl.size(), 42u);
    EXPECT_EQ(pkl[18 + 20], 0x03);
    PersistentKeyLists one;
    one[2] = {0x1122334455667788ull};
    Bytes pk1 = activation::build_persistent_key_list(1, 1007, one);
    // The counts come first, two bytes per cache, so cache 2 has its count at body offset 4.
    EXPECT_EQ(u16(pk1, 18 + 4), 1);
    EXPECT_EQ(Bytes(pk1.end() - 8, pk1.end()), bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    PersistentKeyLists too_many;
    // One more than a 16-bit count can express, reported as such and not as an oversized PDU.
    too_many[1].resize(65536);
    EXPECT_RDP_ERROR(activation::build_persistent_key_list(1, 1, too_many), RdpError::Encoding,
                     "too many persistent bitmap cache entries: 65536");
    PersistentKeyLists too_long;
    // 8187 keys of 8 bytes plus 24 make 65520, just over the 65517 a body may have; 8186 would
    // still fit.
    too_long[0].resize(8187);
    EXPECT_RDP_ERROR(activation::build_persistent_key_list(1, 1, too_long), RdpError::Encoding,
                     "share data pdu too long");

    Bytes rr = activation::build_refresh_rect(1, 1007, 1920, 1080);
    // Right and bottom are inclusive: 1920 becomes 1919 (0x077F) and 1080 becomes 1079 (0x0437).
    EXPECT_EQ(Bytes(rr.begin() + 18, rr.end()), bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x07, 0x37, 0x04}));
    Bytes rr0 = activation::build_refresh_rect(1, 1007, 0, 5);
    // Width 0 must give a right edge of 0, not wrap to 0xFFFF.
    EXPECT_EQ(u16(rr0, 26), 0);
    // With 0 the body is 4 bytes; with 1 an 8-byte rectangle follows.
    EXPECT_EQ(activation::build_suppress_output(1, 1, 0, 800, 600).size(), 22u);
    EXPECT_EQ(activation::build_suppress_output(1, 1, 1, 800, 600).size(), 30u);
    EXPECT_EQ(activation::build_font_list(1, 1)[14], 39);
    EXPECT_EQ(activation::build_control(1, 1, CTRLACTION_COOPERATE)[18], 4);
    EXPECT_EQ(activation::build_synchronize(1, 1, 1002).size(), 22u);
    EXPECT_EQ(activation::build_frame_acknowledge(1, 1, 9).size(), 22u);
}

// A server that reads a cell's whole 32-bit word as its entry count (xrdp)
// must see the entries the bitmap cache holds, and so must one that masks
// the persistent bit off.
TEST(Activation, bitmap_cache_cells_announce_what_the_cache_holds) {
    ClientCapabilityConfig c;
    c.desktop_width = 1024;
    c.desktop_height = 768;
    WriteCursor w;
    capabilities::write_client_capability_sets(w, c);
    const Bytes& sets = w.bytes();
    // Steps from set to set by each one's length, which includes its header. Without a match it
    // ends near or past the end of the sets, and the assertion below stops the test before
    // anything is read there.
    std::size_t at = 0;
    while (at + 4 <= sets.size() && u16(sets, at) != 0x0013) at += u16(sets, at + 2);
    ASSERT_LT(at, sets.size()) << "no Bitmap Cache Revision 2 set";
    ASSERT_EQ(u16(sets, at + 2), 40);
    EXPECT_EQ(u16(sets, at + 4), 0x0003) << "persistent keys expected, waiting list allowed";
    EXPECT_EQ(sets[at + 7], 5) << "numCellCaches";
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t p = at + 8 + 4 * i;
        // Nothing is masked off, so a set top bit would turn 600 into 0x80000258 and fail the
        // comparison.
        const std::uint32_t word = std::uint32_t(u16(sets, p)) | (std::uint32_t(u16(sets, p + 2)) << 16);
        EXPECT_EQ(word, BitmapCache::kCellLimits[i]) << "cell " << i;
    }
    // Pins the numbers themselves, since the loop above would accept any limits that both sides
    // share.
    EXPECT_EQ(BitmapCache::kCellLimits, (std::array<std::uint16_t, 5>{600, 600, 2048, 4096, 2048}));
}

}  // namespace
}  // namespace velmora::rdp
