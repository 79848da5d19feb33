/*
 * Checks the parsers for logon notices the server sends: session info, sounds, status codes and
 * monitor layouts. The builders extended and v2 produce session info bodies with valid defaults,
 * and the bad cases change one field each. Beyond the values returned, the tests check the cursor:
 * a notice that yields nothing must still be consumed to its end, padding included.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/core/logon.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace logon_test {

using test::bytes;
using test::concat;
using test::u32le;

Bytes le16(std::uint16_t v) { return bytes({v & 0xFF, v >> 8}); }

// Bit 0 of fields adds the auto-reconnect cookie and bit 1 an 8-byte error block, in that order,
// before 570 bytes of padding. cb_len and version go into the cookie, not into the outer header.
Bytes extended(std::uint32_t fields, std::uint32_t cb_len = 28, std::uint32_t version = 1) {
    Bytes b = concat(u32le(3), concat(le16(6), u32le(fields)));
    if (fields & 1) {
        b = concat(b, concat(u32le(28), u32le(cb_len)));
        b = concat(b, concat(u32le(version), u32le(77)));
        Bytes bits(16);
        for (int i = 0; i < 16; ++i) bits[i] = std::uint8_t(i + 1);
        b = concat(b, bits);
    }
    if (fields & 2) b = concat(b, concat(u32le(8), Bytes(8, 0x5A)));
    return concat(b, Bytes(570, 0));
}

// The lengths 4 and 6 describe the two strings, which make up the 10 bytes after the 558 of
// padding.
Bytes v2(std::uint16_t version, std::uint32_t size) {
    Bytes b = concat(u32le(1), le16(version));
    b = concat(b, u32le(size));
    b = concat(b, concat(u32le(9), concat(u32le(4), u32le(6))));
    return concat(concat(b, Bytes(558, 0)), Bytes(10, 'x'));
}

TEST(LogonNotices, save_session_info) {
    for (std::uint32_t version : {1u, 2u}) {
        Bytes b = extended(3, 28, version);
        ReadCursor r(b);
        auto c = logon::parse_save_session_info(r);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->version, version);
        EXPECT_EQ(c->logon_id, 77u);
        EXPECT_EQ(c->random_bits[15], 16);
        EXPECT_EQ(r.remaining(), 0u);
    }
    Bytes none = extended(0);
    ReadCursor rn(none);
    EXPECT_FALSE(logon::parse_save_session_info(rn));
    // With no field present, the type, length, flags and padding are still read past.
    EXPECT_EQ(rn.position(), 4u + 2 + 4 + 570);
    Bytes plain = concat(u32le(2), Bytes(576, 0));
    ReadCursor rp(plain);
    EXPECT_FALSE(logon::parse_save_session_info(rp));
    Bytes logon0 = concat(u32le(0), Bytes(576, 0));
    ReadCursor r0(logon0);
    EXPECT_FALSE(logon::parse_save_session_info(r0));
    // Both sizes are accepted for the same bytes: 18 counts the fixed fields alone, 2 + 4 * 4, and
    // 576 adds the 558 of padding. Either way the padding and strings are consumed.
    for (std::uint32_t size : {18u, 576u}) {
        Bytes b = v2(1, size);
        ReadCursor r(b);
        EXPECT_FALSE(logon::parse_save_session_info(r));
        EXPECT_EQ(r.remaining(), 0u);
    }

    struct Case {
        Bytes body;
        RdpError kind;
        std::string message;
    } cases[] = {
        {concat(u32le(2), Bytes(575, 0)), RdpError::Underrun, "need 576 bytes, have 575"},
        {concat(u32le(4), Bytes(600, 0)), RdpError::Protocol, "unknown logon info type: 0x00000004"},
        {v2(2, 18), RdpError::Protocol, "unknown logon info version: 2"},
        {v2(1, 20), RdpError::Protocol, "unexpected logon info length: 20"},
        {concat(u32le(3), concat(le16(5), u32le(0))), RdpError::Protocol, "unexpected extended logon info length: 5"},
        {extended(1, 27), RdpError::Protocol, "unexpected auto-reconnect cookie length: 27"},
    };
    for (const auto& c : cases) {
        ReadCursor r(c.body);
        EXPECT_RDP_ERROR(logon::parse_save_session_info(r), c.kind, c.message);
    }
}

TEST(LogonNotices, sound_status_and_monitor_layout) {
    Bytes snd = concat(u32le(250), u32le(440));
    ReadCursor rs(snd);
    auto p = logon::parse_play_sound(rs);
    EXPECT_EQ(p.duration, 250u);
    EXPECT_EQ(p.frequency, 440u);
    Bytes st = u32le(0x401);
    ReadCursor rt(st);
    EXPECT_EQ(logon::parse_status_info(rt), 0x401u);
    // Each monitor takes 20 bytes, so a count of 2 needs 40. Only the count is returned, but the
    // entries are consumed.
    Bytes ml = concat(u32le(2), Bytes(40, 0));
    ReadCursor rm(ml);
    EXPECT_EQ(logon::parse_monitor_layout(rm), 2u);
    EXPECT_EQ(rm.remaining(), 0u);
    // 26 bytes would hold one monitor, yet the error asks for 40: the whole list is required at
    // once, not entry by entry.
    Bytes short_ml = concat(u32le(2), Bytes(26, 0));
    ReadCursor rsm(short_ml);
    EXPECT_RDP_ERROR(logon::parse_monitor_layout(rsm), RdpError::Underrun, "need 40 bytes, have 26");
}

}  // namespace
}  // namespace velmora::rdp
