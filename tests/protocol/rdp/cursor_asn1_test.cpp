#include <gtest/gtest.h>

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace cursor_asn1_test {

using test::bytes;

TEST(RdpError, display_and_debug_forms) {
    const std::pair<RdpError, const char*> kinds[] = {
        {RdpError::Underrun, "buffer underrun"},
        {RdpError::Protocol, "invalid sequence of protocol bytes"},
        {RdpError::Unsupported, "feature not supported"},
        {RdpError::Encoding, "encoding failure"},
        {RdpError::Authentication, "authentication failure"},
        {RdpError::Rejected, "connection rejected by server"},
    };
    for (auto [k, text] : kinds) EXPECT_STREQ(display_text(k), text);
    Bytes one = bytes({0x01});
    ReadCursor r(one);
    try {
        r.read_u16_le();
        FAIL() << "no underrun";
    } catch (const RdpProtocolError& e) {
        EXPECT_STREQ(e.what(), "buffer underrun: need 2 bytes, have 1");
        EXPECT_EQ(e.debug(), "RdpProtocolError { kind: Underrun, message: \"need 2 bytes, have 1\" }");
    }
    EXPECT_EQ(r.position(), 0u);
}

TEST(ReadCursor, reads_are_bounded_and_leave_the_position_on_failure) {
    Bytes data = bytes({0x01, 0x02, 0x03, 0x04, 0x05});
    ReadCursor r(data);
    EXPECT_EQ(r.read_u8(), 1);
    EXPECT_EQ(r.read_u16_le(), 0x0302);
    EXPECT_EQ(r.peek_u8(), 4);
    EXPECT_RDP_ERROR(r.read_u32_le(), RdpError::Underrun, "need 4 bytes, have 2");
    EXPECT_EQ(r.position(), 3u);
    auto sub = r.sub_cursor(1);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_EQ(sub.read_u8(), 4);
    EXPECT_RDP_ERROR(sub.read_u8(), RdpError::Underrun, "need 1 bytes, have 0");  // parent still has a byte
    r.skip(1);
    // At the end: zero-length operations succeed, one byte does not.
    EXPECT_TRUE(r.read_slice(0).empty());
    r.skip(0);
    r.ensure(0);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_RDP_ERROR(r.read_u8(), RdpError::Underrun, "need 1 bytes, have 0");
    EXPECT_RDP_ERROR(r.peek_u8(), RdpError::Underrun, "need 1 bytes, have 0");
    EXPECT_RDP_ERROR(r.read_vec(7), RdpError::Underrun, "need 7 bytes, have 0");
}

TEST(WriteCursor, utf16_fields_and_patches) {
    auto w = WriteCursor::with_capacity(8);
    w.write_utf16_le("a\xF0\x9F\x98\x80");  // 'a' and U+1F600 (a surrogate pair)
    EXPECT_EQ(w.bytes(), bytes({0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));

    WriteCursor exact;
    exact.write_utf16_le_padded("abcd", 8);
    EXPECT_EQ(exact.bytes(), bytes({'a', 0, 'b', 0, 'c', 0, 'd', 0}));  // no terminator
    WriteCursor over;
    EXPECT_RDP_ERROR(over.write_utf16_le_padded("abcde", 8), RdpError::Encoding, "utf16 field overflow: 10 > 8");
    WriteCursor padded;
    padded.write_utf16_le_padded("\xF0\x9F\x98\x80", 6);
    EXPECT_EQ(padded.length(), 6u);

    WriteCursor p;
    p.write_zeros(4);
    p.patch_u16_le(2, 0x1234);
    EXPECT_EQ(p.bytes(), bytes({0, 0, 0x34, 0x12}));
    EXPECT_RDP_ERROR(p.patch_u16_le(3, 1), RdpError::Encoding, "patch 3+2 beyond 4");
    p.write_zeros(0);
    EXPECT_EQ(p.length(), 4u);
}

TEST(Per, lengths_integers_and_strings) {
    struct LenCase {
        Bytes in;
        std::uint16_t want;
    };
    for (const auto& c : {LenCase{bytes({0x7F}), 127}, LenCase{bytes({0x80, 0x00}), 0},
                          LenCase{bytes({0xFF, 0xFF}), 0x7FFF}}) {
        ReadCursor r(c.in);
        EXPECT_EQ(per::read_length(r), c.want);
    }
    WriteCursor w;
    per::write_length(w, 0x80);
    EXPECT_EQ(w.bytes(), bytes({0x80, 0x80}));
    EXPECT_RDP_ERROR(per::write_length(w, 0x8000), RdpError::Encoding, "per length overflow: 32768");

    for (int len : {0, 3, 5}) {
        Bytes in = bytes({len, 0, 0, 0, 0, 0});
        ReadCursor r(in);
        EXPECT_RDP_ERROR(per::read_integer(r), RdpError::Encoding, fmt::format("per integer length invalid: {}", len));
    }
    Bytes i4 = bytes({4, 0x01, 0x02, 0x03, 0x04});
    ReadCursor r4(i4);
    EXPECT_EQ(per::read_integer(r4), 0x01020304u);

    Bytes i16 = bytes({0x00, 0x02});
    ReadCursor r16(i16);
    EXPECT_EQ(per::read_integer16(r16, 1001), 1003);
    Bytes big = bytes({0xFF, 0xFF});
    ReadCursor rbig(big);
    EXPECT_RDP_ERROR(per::read_integer16(rbig, 1001), RdpError::Encoding, "per integer16 overflow");

    Bytes e = bytes({15, 16});
    ReadCursor re(e);
    EXPECT_EQ(per::read_enumerated(re, 16), 15);
    EXPECT_RDP_ERROR(per::read_enumerated(re, 16), RdpError::Encoding, "per enumerated out of range: 16 >= 16");

    WriteCursor ns;
    per::write_numeric_string(ns, "1", 1);
    EXPECT_EQ(ns.bytes(), bytes({0x00, 0x10}));
    WriteCursor ns3;
    per::write_numeric_string(ns3, "123", 0);
    EXPECT_EQ(ns3.bytes(), bytes({0x03, 0x12, 0x30}));

    WriteCursor os;
    Bytes key = bytes({'D', 'u', 'c', 'a'});
    per::write_octet_string(os, key, 4);
    EXPECT_EQ(os.bytes(), bytes({0x00, 'D', 'u', 'c', 'a'}));
    ReadCursor ros(os.bytes());
    auto back = per::read_octet_string(ros, 4);
    EXPECT_EQ(Bytes(back.begin(), back.end()), key);
    Bytes huge(0x10000);
    WriteCursor ow;
    EXPECT_RDP_ERROR(per::write_octet_string(ow, huge, 0), RdpError::Encoding, "per octet string too long");
    EXPECT_RDP_ERROR(per::write_octet_string(ow, ByteView(huge).first(0x8000), 0), RdpError::Encoding,
                     "per length overflow: 32768");

    per::ObjectId t124{0, 0, 20, 124, 0, 1};
    WriteCursor oid;
    per::write_object_identifier(oid, t124);
    EXPECT_EQ(oid.bytes(), bytes({0x05, 0x00, 0x14, 0x7C, 0x00, 0x01}));
    ReadCursor roid(oid.bytes());
    per::read_object_identifier(roid, t124);
    ReadCursor rbad(oid.bytes());
    EXPECT_RDP_ERROR(per::read_object_identifier(rbad, per::ObjectId{0, 0, 20, 124, 0, 2}), RdpError::Encoding,
                     "per oid mismatch: [0, 0, 20, 124, 0, 1]");
    Bytes short_oid = bytes({0x04, 0, 0, 0, 0});
    ReadCursor rshort(short_oid);
    EXPECT_RDP_ERROR(per::read_object_identifier(rshort, t124), RdpError::Encoding, "per oid length invalid: 4");
}

TEST(Ber, encodings_and_identified_reads) {
    struct Case {
        Bytes got, want;
    };
    const Case cases[] = {
        {ber::encode_length(127), bytes({0x7F})},
        {ber::encode_length(255), bytes({0x81, 0xFF})},
        {ber::encode_length(256), bytes({0x82, 0x01, 0x00})},
        {ber::encode_length(65536), bytes({0x84, 0x00, 0x01, 0x00, 0x00})},
        {ber::encode_integer(34), bytes({0x02, 0x01, 0x22})},
        {ber::encode_integer(128), bytes({0x02, 0x01, 0x80})},
        {ber::encode_integer(1056), bytes({0x02, 0x03, 0x00, 0x04, 0x20})},
        {ber::encode_integer(65535), bytes({0x02, 0x03, 0x00, 0xFF, 0xFF})},
        {ber::encode_integer(0x10000), bytes({0x02, 0x04, 0x00, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    Bytes expected = bytes({0x7F, 0x66});
    Bytes wrong = bytes({0x7F, 0x65, 0x00});
    EXPECT_RDP_ERROR(ber::BerReader(wrong).read_identified(expected), RdpError::Encoding,
                     "ber expected identifier [7f, 66], got [7f, 65]");
    Bytes five = bytes({0x7F, 0x66, 0x85, 0, 0, 0, 0, 0});
    EXPECT_RDP_ERROR(ber::BerReader(five).read_identified(expected), RdpError::Encoding,
                     "ber length octet count invalid: 5");
    Bytes cut = bytes({0x7F});
    EXPECT_RDP_ERROR(ber::BerReader(cut).read_identified(expected), RdpError::Underrun, "ber need 2 bytes, have 1");
    Bytes shortc = bytes({0x7F, 0x66, 0x03, 0x01});
    EXPECT_RDP_ERROR(ber::BerReader(shortc).read_identified(expected), RdpError::Underrun, "ber need 3 bytes, have 1");
    Bytes ok = bytes({0x7F, 0x66, 0x82, 0x00, 0x01, 0xAA});
    auto content = ber::BerReader(ok).read_identified(expected);
    EXPECT_EQ(Bytes(content.begin(), content.end()), bytes({0xAA}));
}

TEST(Der, elements_tags_and_hostile_lengths) {
    Bytes seq = bytes({0x30, 0x82, 0x01, 0x00});
    seq.resize(4 + 256, 0x05);
    der::DerReader r(seq);
    auto e = r.next_element();
    EXPECT_EQ(e.tag, 0x30);
    EXPECT_EQ(e.content.size(), 256u);
    EXPECT_EQ(e.raw.size(), 260u);

    struct Bad {
        Bytes in;
        RdpError kind;
        const char* msg;
    };
    const Bad bad[] = {
        {bytes({0x1F, 0x01, 0x00}), RdpError::Encoding, "der multi-byte tag not supported"},
        {bytes({0x30, 0x80}), RdpError::Encoding, "der length octet count invalid: 0"},
        {bytes({0x30, 0x85, 1, 1, 1, 1, 1}), RdpError::Encoding, "der length octet count invalid: 5"},
        {bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), RdpError::Underrun, "der need 4294967295 bytes, have 1"},
        {bytes({0x30}), RdpError::Underrun, "der need 1 bytes, have 0"},
    };
    for (const auto& b : bad) EXPECT_RDP_ERROR(der::DerReader(b.in).next_element(), b.kind, b.msg);

    Bytes two = bytes({0x02, 0x01, 0x05, 0x04, 0x00});
    der::DerReader t(two);
    EXPECT_RDP_ERROR(t.expect(0x30), RdpError::Encoding, "der expected tag 0x30, got 0x02");
    EXPECT_EQ(t.expect(0x04).content.size(), 0u);  // the mismatched element was consumed
}

}  // namespace
}  // namespace velmora::rdp
