/*
 * Plays the server side of RDP licensing against license::process and checks the replies byte by
 * byte. A license request makes the client derive its keys, which stay in LicenseState; the
 * platform challenge and the new license that follow are encrypted and MACed with them, so those
 * tests send a request first. The helpers build server messages from the inside out: blob for a
 * typed field, encrypted_with_mac for protected data, licensing for the headers. The final table
 * covers malformed messages and refused licenses.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/core/license.hpp"
#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace license_test {

using test::bytes;
using test::concat;
using test::u32le;

// Type and length are both 16-bit little-endian, and the length counts the data without this
// four-byte header.
Bytes blob(std::uint16_t type, const Bytes& data) {
    return concat(bytes({type & 0xFF, type >> 8, int(data.size() & 0xFF), int(data.size() >> 8)}), data);
}

// Security header with SEC_LICENSE_PKT, preamble, body.
Bytes licensing(std::uint8_t type, const Bytes& body, std::uint16_t flags = 0x0080) {
    // The size field covers the body and its own four-byte preamble, but not the four-byte
    // security header in front.
    std::size_t size = body.size() + 4;
    return concat(bytes({flags & 0xFF, flags >> 8, 0, 0, type, 0x03, int(size & 0xFF), int(size >> 8)}), body);
}

// The company name length can be set because the parser refuses 0 and odd values; the name is
// filled to match, so the length itself is what fails.
Bytes license_request(std::uint32_t cb_company = 4) {
    Bytes b(32, 0x42);  // server random
    b = concat(b, u32le(0x00060000));
    b = concat(b, u32le(cb_company));
    b = concat(b, Bytes(cb_company, 'c'));
    b = concat(b, u32le(2));
    b = concat(b, bytes({'p', 0}));
    b = concat(b, blob(0x0D, u32le(1)));
    // A 512-bit modulus takes 64 bytes, and 8 more give the 72 that the reply's pre-master blob
    // must have.
    b = concat(b, blob(0x03, test::proprietary_cert(1, 72, 512, 63)));
    b = concat(b, u32le(1));
    b = concat(b, blob(0x0E, bytes({'s', 0})));
    return licensing(license::LICENSE_REQUEST, b);
}

Bytes encrypted_with_mac(const LicenseKeys& k, const Bytes& plain, std::uint16_t type = 0x0009) {
    // The MAC is taken over the plain data, not the encrypted blob it follows.
    auto mac = security::mac_data(k.mac_salt_key, plain);
    return concat(blob(type, license::encrypt(k, plain)), Bytes(mac.begin(), mac.end()));
}

TEST(Licensing, request_answers_new_license_or_stored_one) {
    LicenseState s;
    s.user_name = "alice";
    auto out = license::process(s, license_request());
    ASSERT_TRUE(std::holds_alternative<LicenseReply>(out));
    const Bytes& r = std::get<LicenseReply>(out).bytes;
    EXPECT_EQ(r[0], 0x13);
    EXPECT_EQ(r[1], 0x83);
    // The reply begins at the preamble, without a security header, so its length field equals the
    // whole size.
    EXPECT_EQ(std::size_t(r[2] | (r[3] << 8)), r.size());
    // alg, platform, client random, then the pre-master blob: modulus 64 + 8.
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 12), concat(u32le(1), u32le(0x04010000)));
    // 4 bytes of preamble, 4 of algorithm, 4 of platform and 32 of client random come before the
    // blob.
    std::size_t at = 44;
    EXPECT_EQ(Bytes(r.begin() + at, r.begin() + at + 4), bytes({0x02, 0x00, 72, 0}));
    EXPECT_EQ(Bytes(r.begin() + at + 4 + 64, r.begin() + at + 4 + 72), Bytes(8, 0)) << "8 zero bytes close it";
    at += 4 + 72;
    EXPECT_EQ(Bytes(r.begin() + at, r.end()),
              concat(blob(0x0F, bytes({'a', 'l', 'i', 'c', 'e', 0})),
                     blob(0x10, bytes({'v', 'e', 'l', 'm', 'o', 'r', 'a', 0}))));
    ASSERT_TRUE(s.keys);
    // The hash covers the 7 letters without the terminating zero that the name blob above carries.
    // Platform id and hash together make the 20-byte hardware id.
    auto machine = security::md5({ByteView(reinterpret_cast<const std::uint8_t*>("velmora"), 7)});
    EXPECT_EQ(Bytes(s.keys->hardware_id.begin(), s.keys->hardware_id.end()),
              concat(u32le(0x04010000), Bytes(machine.begin(), machine.end())));

    LicenseState stored;
    // A stored license changes the answer from 0x13 to 0x12, which sends the license itself in
    // place of the user and machine names.
    stored.stored_license = Bytes(10, 0xEE);
    auto info = std::get<LicenseReply>(license::process(stored, license_request())).bytes;
    EXPECT_EQ(info[0], 0x12);
    std::size_t lic_at = 44 + 4 + 72;
    EXPECT_EQ(Bytes(info.begin() + lic_at, info.begin() + lic_at + 14), blob(0x01, Bytes(10, 0xEE)));
    EXPECT_EQ(info.size(), lic_at + 14 + 4 + 20 + 16) << "licence, encrypted id, MAC; no names";
    // Encrypting the id again gives the same bytes as in the reply, so encryption starts afresh
    // from the keys on each call and keeps no stream position.
    EXPECT_EQ(Bytes(info.end() - 16 - 20, info.end() - 16), license::encrypt(*stored.keys, stored.keys->hardware_id));
}

TEST(Licensing, challenge_new_license_and_alerts) {
    LicenseState s;
    // Without this request there are no keys, and the challenge below would be refused.
    license::process(s, license_request());
    const LicenseKeys k = *s.keys;

    Bytes challenge = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    auto reply = std::get<LicenseReply>(license::process(
        s, licensing(license::PLATFORM_CHALLENGE, concat(u32le(0), encrypted_with_mac(k, challenge)))));
    const Bytes& r = reply.bytes;
    EXPECT_EQ(r[0], 0x15);
    // The fixed fields end with the challenge length, 8 as a 16-bit value, followed by the
    // challenge echoed back.
    Bytes data = concat(bytes({0x00, 0x01, 0x00, 0xFF, 0x03, 0x00, 8, 0}), challenge);
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8 + data.size()), blob(0x0009, license::encrypt(k, data)));
    // The MAC covers the response data and the hardware id joined together, both unencrypted,
    // although each is sent as its own encrypted blob.
    auto mac = security::mac_data(k.mac_salt_key, concat(data, Bytes(k.hardware_id.begin(), k.hardware_id.end())));
    EXPECT_EQ(Bytes(r.end() - 16, r.end()), Bytes(mac.begin(), mac.end()));

    // A version, then four fields each behind a 32-bit length. Only the last one, the license of 5
    // bytes, is handed back.
    Bytes info = concat(u32le(0x00020000), concat(u32le(2), bytes({'s', 0})));
    info = concat(info, concat(u32le(2), bytes({'c', 0})));
    info = concat(info, concat(u32le(2), bytes({'p', 0})));
    info = concat(info, concat(u32le(5), bytes({9, 8, 7, 6, 5})));
    for (std::uint8_t type : {license::NEW_LICENSE, license::UPGRADE_LICENSE}) {
        // The encrypted blob has type 1 here, while the challenge used 9; both are accepted.
        auto done = std::get<LicenseDone>(license::process(s, licensing(type, encrypted_with_mac(k, info, 1))));
        EXPECT_EQ(done.license, bytes({9, 8, 7, 6, 5}));
    }
    Bytes tampered = encrypted_with_mac(k, info, 1);
    // Flips one bit of the MAC itself, leaving the encrypted data intact.
    tampered.back() ^= 1;
    EXPECT_RDP_ERROR(license::process(s, licensing(license::NEW_LICENSE, tampered)), RdpError::Authentication,
                     "licensing data MAC verification failed");

    auto ok = license::process(s, licensing(0xFF, concat(u32le(7), u32le(1))));
    EXPECT_TRUE(std::holds_alternative<LicenseDone>(ok)) << "STATUS_VALID_CLIENT even with transition 1";
    // For status 7 the message may end after the code. Other codes need the transition field, as
    // the underrun for code 2 in the table below shows.
    EXPECT_TRUE(std::holds_alternative<LicenseDone>(license::process(s, licensing(0xFF, u32le(7)))));
}

TEST(Licensing, bad_input_table) {
    LicenseState fresh;
    Bytes good_request = license_request();
    Bytes short_size = good_request;
    // Bytes 6 and 7 hold the message size. 3 is less than the preamble it must include; 0x7F in
    // the high byte promises far more than was sent.
    short_size[6] = 3;
    short_size[7] = 0;
    Bytes long_size = good_request;
    long_size[7] = 0x7F;
    struct Case {
        Bytes pdu;
        RdpError kind;
        std::string message;
    } cases[] = {
        {licensing(0xFF, u32le(7), 0x0008), RdpError::Protocol,
         "received non-licensing PDU during licensing phase: flags=0x0008"},
        {short_size, RdpError::Protocol, "invalid licensing message length: 3"},
        {long_size, RdpError::Underrun, fmt::format("need {} bytes, have {}", 0x7F00 + good_request[6] - 4,
                                                    good_request.size() - 8)},
        {license_request(3), RdpError::Protocol, "invalid licensing product info company name length: 3"},
        {license_request(0), RdpError::Protocol, "invalid licensing product info company name length: 0"},
        {licensing(0x09, {}), RdpError::Protocol, "unknown licensing message type: 0x09"},
        {licensing(license::PLATFORM_CHALLENGE, concat(u32le(0), blob(9, Bytes(16, 0)))), RdpError::Protocol,
         "licensing keys missing: server did not send a license request first"},
        {licensing(license::NEW_LICENSE, blob(9, Bytes(16, 0))), RdpError::Protocol,
         "licensing keys missing: server did not send a license request first"},
        {licensing(0xFF, concat(u32le(2), u32le(2))), RdpError::Rejected,
         "RDS licensing failed: no license available (0x00000002) (transition=2)"},
        {licensing(0xFF, concat(u32le(9), u32le(1))), RdpError::Rejected,
         "RDS licensing failed: unknown licensing error (0x00000009) (transition=1)"},
        {licensing(0xFF, u32le(2)), RdpError::Underrun, "need 4 bytes, have 0"},
        {bytes({0x80, 0x00, 0x00}), RdpError::Underrun, "need 2 bytes, have 1"},
    };
    for (const auto& c : cases) {
        // Each case starts from a state without keys, which the two cases about missing keys
        // depend on.
        LicenseState s = fresh;
        EXPECT_RDP_ERROR(license::process(s, c.pdu), c.kind, c.message);
    }
    WriteCursor w;
    EXPECT_RDP_ERROR(license::write_blob(w, 1, Bytes(65536)), RdpError::Encoding, "licensing blob too long: 65536");
    // The 8 closing zero bytes count towards the blob: 65528 + 8 = 65536, one more than a 16-bit
    // length can hold. build_pdu below reaches the same limit with its 4-byte preamble, but
    // reports the body length.
    EXPECT_RDP_ERROR(license::write_premaster_blob(w, Bytes(65528)), RdpError::Encoding,
                     "licensing blob too long: 65536");
    EXPECT_RDP_ERROR(license::build_pdu(0x13, Bytes(65532)), RdpError::Encoding, "licensing message too long: 65532");
}

}  // namespace
}  // namespace velmora::rdp
