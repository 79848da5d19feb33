/*
 * Checks the decoder for server redirection packets on hand-built bytes. Small builders make
 * length-prefixed fields and put them behind a fixed header, a helper decodes the result through a
 * cursor, and the tests look at the decoded values or the exact error text. The fields carry no
 * tags, so they have to be joined in the order the decoder reads them, and the flags word says
 * which are there.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/core/redirection.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace redirection_test {

using test::bytes;
using test::concat;
using test::u32le;
using namespace redirection;

// The length prefix counts bytes and includes the two-byte terminator: "bob" becomes 8, then six
// bytes of text and two zeros.
Bytes text(std::string_view s) {
    WriteCursor w;
    w.write_utf16_le(s);
    w.write_u16_le(0);
    return concat(u32le(std::uint32_t(w.length())), w.bytes());
}
Bytes binary(const Bytes& b) { return concat(u32le(std::uint32_t(b.size())), b); }
// Bytes 2 and 3 hold the security flags, little-endian 0x0400, and 42 is the session id. The
// trailing padding is optional: an address list built with pad false decodes too.
Bytes packet(std::uint32_t flags, const Bytes& fields, bool pad = true) {
    Bytes b = concat(bytes({0, 0, 0x00, 0x04, 0, 0}), concat(u32le(42), u32le(flags)));
    b = concat(b, fields);
    return pad ? concat(b, Bytes(8, 0)) : b;
}
std::optional<Redirection> parse_bytes(const Bytes& b) {
    ReadCursor r(b);
    return parse(r);
}

TEST(Redirection, target_host_choice) {
    auto fqdn = parse_bytes(packet(LB_TARGET_NET_ADDRESS | LB_TARGET_FQDN,
                                   concat(text("10.0.0.5"), text("host.example.test"))));
    ASSERT_TRUE(fqdn);
    EXPECT_EQ(fqdn->session_id, 42u);
    EXPECT_EQ(fqdn->target_host(), "host.example.test");
    EXPECT_EQ(fqdn->target_net_address, "10.0.0.5");

    auto lb = parse_bytes(packet(LB_TARGET_NET_ADDRESS | LB_LOAD_BALANCE_INFO,
                                 concat(text("10.0.0.5"), binary(bytes({'t', 'o', 'k'})))));
    // Load-balance data suppresses the host, although an address was sent as well.
    EXPECT_FALSE(lb->target_host());
    EXPECT_EQ(lb->load_balance_info, bytes({'t', 'o', 'k'}));

    // The leading zero does not stop the two entries from being read; the count after it drives
    // the list, and the first entry becomes the host.
    Bytes addrs = concat(u32le(0), concat(u32le(2), concat(text("10.1.1.1"), text("10.2.2.2"))));
    auto many = parse_bytes(packet(LB_TARGET_NET_ADDRESSES, addrs, false));
    EXPECT_EQ(many->target_host(), "10.1.1.1");
    EXPECT_EQ(many->target_net_addresses.size(), 2u);

    EXPECT_FALSE(parse_bytes(packet(LB_NOREDIRECT | LB_TARGET_FQDN, text("x.test"))));

    auto creds = parse_bytes(packet(LB_USERNAME | LB_DOMAIN | LB_PASSWORD | LB_REDIRECTION_GUID,
                                    concat(concat(text("bob"), text("\xC3\xA9quipe")),
                                           concat(binary(Bytes(512, 7)), binary(Bytes(16, 9))))));
    EXPECT_EQ(creds->user_name, "bob");
    EXPECT_EQ(creds->domain, "\xC3\xA9quipe");
    EXPECT_EQ(creds->password->size(), 512u);
    // 2000 bytes pass because of the encrypted flag; without it 513 is already refused, as the
    // next test shows.
    auto enc = parse_bytes(packet(LB_PASSWORD | LB_PASSWORD_IS_PK_ENCRYPTED, binary(Bytes(2000, 1))));
    EXPECT_TRUE(enc->password_is_encrypted);

    // Text stops at the first zero unit; the cursor passes all ten bytes.
    Bytes ten = concat(u32le(10), bytes({'a', 0, 'b', 0, 0, 0, 'c', 0, 'd', 0}));
    ReadCursor r(ten);
    EXPECT_EQ(read_unicode(r), "ab");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Redirection, bad_input) {
    // An odd byte count cannot hold 16-bit units, and 0xD800 needs a second surrogate but meets
    // 'a'. In the last row the missing padding leaves exactly the 4 bytes named in the message.
    struct Case {
        Bytes pdu;
        RdpError kind;
        std::string message;
    } cases[] = {
        {packet(LB_TARGET_FQDN, concat(u32le(7), Bytes(7, 'a'))), RdpError::Protocol,
         "invalid redirection string length: 7"},
        {packet(LB_TARGET_FQDN, concat(u32le(4), bytes({0x00, 0xD8, 'a', 0}))), RdpError::Encoding,
         "invalid redirection string: unpaired surrogate 0xd800 at unit 0"},
        {packet(LB_PASSWORD, binary(Bytes(513, 1))), RdpError::Protocol, "redirection password length out of range: 513"},
        {packet(LB_TARGET_NET_ADDRESSES, concat(u32le(0), u32le(9)), false), RdpError::Protocol,
         "redirection address count out of range: 9"},
        {concat(bytes({0, 0, 0x80, 0x00, 0, 0}), Bytes(8, 0)), RdpError::Protocol,
         "unexpected redirection packet security flags: 0x0080"},
        {packet(LB_USERNAME, concat(u32le(100), Bytes(4, 0)), false), RdpError::Underrun, "need 100 bytes, have 4"},
    };
    for (const auto& c : cases) {
        ReadCursor r(c.pdu);
        EXPECT_RDP_ERROR(parse(r), c.kind, c.message);
    }
}

}  // namespace
}  // namespace velmora::rdp
