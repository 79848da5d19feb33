/*
 * Checks the digests, key derivation, key updates and packet wrapping of the RDP security layer.
 * Digest results are held against known answers or rebuilt by hand from the lower functions; the
 * later tests build a client and a server from the same randoms and pass packets between them.
 * Both ends keep a running cipher stream and packet counts per direction, so packets have to be
 * unwrapped in the order they were wrapped. A skipped or repeated one puts the two ends out of
 * step.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace security_test {

using test::bytes;

ByteView sv(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

template <class A>
std::string hex(const A& a) {
    std::string out;
    // The two-digit format keeps leading zeros, so a 16-byte digest gives exactly 32 characters.
    for (auto b : a) out += fmt::format("{:02x}", b);
    return out;
}

// Byte i is seed + 7i modulo 256, so inputs are repeatable and different seeds give different
// bytes: seed 1 starts 1, 8, 15.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
}

TEST(SecurityDigests, header_digests_and_key_blobs) {
    WriteCursor w;
    security::write_header(w, 0x0201);
    EXPECT_EQ(w.bytes(), bytes({0x01, 0x02, 0x00, 0x00}));
    // The flags take two of the three bytes; the second half of the header then finds one.
    Bytes three = {1, 2, 3};
    ReadCursor r(three);
    EXPECT_RDP_ERROR(security::read_header(r), RdpError::Underrun, "need 2 bytes, have 1");

    // Published answers: MD5("abc"), RFC 2202 case 1 and the empty message.
    EXPECT_EQ(hex(security::md5({sv("ab"), sv("c")})), "900150983cd24fb0d6963f7d28e17f72");
    // How the input is cut into pieces, an empty one included, must not change the digest.
    EXPECT_EQ(hex(security::md5({sv("abc")})), hex(security::md5({sv("a"), sv(""), sv("bc")})));
    EXPECT_EQ(hex(security::sha1({sv("abc")})), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Bytes k0b(16, 0x0b);
    EXPECT_EQ(hex(security::hmac_md5(k0b, {sv("Hi "), sv("There")})), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hex(security::hmac_md5(ByteView{}, {})), "74e6f7298a9c2d168935f58c001bad88");
    // RFC 2202 case 6: an 80-byte key is first replaced by its MD5.
    Bytes kaa(80, 0xaa);
    EXPECT_EQ(hex(security::hmac_md5(kaa, {sv("Test Using Larger Than Block-Size Key - Hash Key First")})),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");

    // r1 and r2 differ on purpose: with equal randoms the swapped argument order in the next check
    // would go unnoticed.
    Bytes s = filled(48, 1), r1 = filled(32, 2), r2 = filled(32, 3);
    EXPECT_EQ(security::session_key_blob(s, r1, r2), security::master_secret(s, r2, r1));
    // The secret is made of 16-byte blocks, and the salt letter is repeated once more per block:
    // "A" at offset 0, "CCC" at offset 32. The session blob is built the same way, hence "YY" for
    // its second block.
    auto m = security::master_secret(s, r1, r2);
    EXPECT_EQ(hex(ByteView(m.data(), 16)), hex(security::salted_hash(s, sv("A"), r1, r2)));
    EXPECT_EQ(hex(ByteView(m.data() + 32, 16)), hex(security::salted_hash(s, sv("CCC"), r1, r2)));
    auto x = security::rdp_session_key_blob(s, r1, r2);
    EXPECT_EQ(hex(ByteView(x.data() + 16, 16)), hex(security::salted_hash(s, sv("YY"), r1, r2)));

    // The MAC hashes the length: an empty block still differs from no length at all.
    Bytes key = filled(16, 9);
    EXPECT_EQ(security::mac_data(key, {}), security::mac_data(key, {}));
    std::uint8_t zero_len[4] = {0, 0, 0, 0};
    // Rebuilt by hand: SHA-1 over the key, 40 pad bytes and the four-byte length, then MD5 over
    // the key, 48 pad bytes and that SHA-1. The data is empty and so adds nothing.
    auto t = security::sha1({key, Bytes(40, 0x36), zero_len});
    EXPECT_EQ(security::mac_data(key, {}), security::md5({key, Bytes(48, 0x5c), t}));
    EXPECT_EQ(security::random_bytes(32).size(), 32u);
    EXPECT_NE(security::random_bytes(32), security::random_bytes(32));
}

struct Pair {
    RdpSecurity client, server;
};
// Both ends get the same method and randoms; the final true selects the server role, which swaps
// the two cipher directions.
Pair pair(std::uint32_t method) {
    Bytes cr = filled(32, 0x11), sr = filled(32, 0x22);
    return {RdpSecurity::establish(method, cr, sr), RdpSecurity::from_role(method, cr, sr, true)};
}

TEST(SecurityContext, derivation_salts_and_key_update_rule) {
    struct Case {
        std::uint32_t method;
        std::size_t key_length, salt_length;
    };
    // Salting overwrites the front of the 8-byte keys: 3 fixed bytes leave 5 derived ones, 1
    // leaves 7. The 16-byte method has no salt, so for it the salted check below compares an empty
    // range and holds trivially.
    for (Case c : {Case{0x01, 8, 3}, Case{0x08, 8, 1}, Case{0x02, 16, 0}}) {
        SCOPED_TRACE(c.method);
        auto p = pair(c.method);
        auto& ctx = *p.client.context();
        EXPECT_EQ(ctx.key_length, c.key_length);
        EXPECT_FALSE(ctx.salted_mac);
        const std::uint8_t salt[3] = {0xD1, 0x26, 0x9E};
        auto salted = [&](const std::array<std::uint8_t, 16>& k) {
            return std::equal(salt, salt + c.salt_length, k.begin());
        };
        EXPECT_TRUE(salted(ctx.mac_key) && salted(ctx.encrypt_key) && salted(ctx.decrypt_key));
        // Guards against the one-byte method being stamped with more of the salt than its first
        // byte.
        if (c.salt_length == 1) EXPECT_NE(ctx.encrypt_key[1], 0x26);
        // The server's outgoing key is the client's incoming one.
        EXPECT_EQ(p.server.context()->encrypt_key, ctx.decrypt_key);
        EXPECT_EQ(p.server.context()->decrypt_key, ctx.encrypt_key);

        // Copied before the loop, since ctx refers to live state. The key update is lazy: it runs
        // at the start of packet 4097, not at the end of packet 4096.
        auto mac_key = ctx.mac_key;
        auto first = ctx.encrypt_key;
        std::uint8_t buf[4] = {};
        for (int i = 0; i < 4096; ++i) ctx.encrypt(buf, 4);
        EXPECT_EQ(ctx.encrypt_key, first) << "packet 4096 still uses the first key";
        // The update by hand: SHA-1 and MD5 with the pads, then RC4 of itself.
        ByteView i0(first.data(), c.key_length);
        // At the first update the initial and the current key are the same bytes, so i0 fills both
        // places in the SHA-1.
        auto t = security::sha1({i0, Bytes(40, 0x36), i0});
        auto next = security::md5({i0, Bytes(48, 0x5c), t});
        // The cipher is keyed from these bytes before apply overwrites them. With an 8-byte key
        // just the first 8 bytes are encrypted; bytes 8 to 15 keep the MD5 tail and still count in
        // the comparison below.
        Rc4(ByteView(next.data(), c.key_length)).apply(next.data(), c.key_length);
        // The salt goes in last, else the RC4 pass would scramble it.
        std::copy(salt, salt + c.salt_length, next.begin());
        ctx.encrypt(buf, 4);
        EXPECT_EQ(ctx.encrypt_key, next) << "packet 4097 updates the key";
        EXPECT_EQ(ctx.encrypt_uses, 1u);
        EXPECT_EQ(ctx.encrypt_count, 4097u);
        // 4097 + 4096 = 8193 packets, so the last one triggers the second update.
        for (int i = 0; i < 4096; ++i) ctx.encrypt(buf, 4);
        EXPECT_TRUE(salted(ctx.encrypt_key)) << "salt survives every update";
        EXPECT_EQ(ctx.mac_key, mac_key);
        EXPECT_EQ(ctx.decrypt_key, p.client.context()->initial_decrypt_key);
    }
    Bytes r = filled(32, 1), short_r = filled(23, 1);
    EXPECT_RDP_ERROR(RdpSecurity::establish(0x10, r, r), RdpError::Unsupported,
                     "server requires FIPS encryption (3DES); only RC4 is implemented");
    // The method is judged before the random lengths: a 23-byte random still gives the
    // unsupported-method error.
    EXPECT_RDP_ERROR(RdpSecurity::establish(0x10, short_r, r), RdpError::Unsupported,
                     "server requires FIPS encryption (3DES); only RC4 is implemented");
    EXPECT_RDP_ERROR(RdpSecurity::establish(0x04, r, r), RdpError::Unsupported,
                     "server encryption method not implemented: 0x00000004");
    EXPECT_RDP_ERROR(RdpSecurity::establish(0x00, r, r), RdpError::Unsupported,
                     "server encryption method not implemented: 0x00000000");
    EXPECT_RDP_ERROR(RdpSecurity::establish(0x02, short_r, r), RdpError::Protocol,
                     "security layer random too short: client 23 server 32");
}

TEST(SecurityWrap, empty_security_passes_through) {
    RdpSecurity none;
    Bytes body = {1, 2, 3};
    EXPECT_EQ(none.wrap(0x0040, body), bytes({0x40, 0, 0, 0, 1, 2, 3}));
    // Without keys a header is written when there are flags to send; zero flags leave the body
    // bare.
    EXPECT_EQ(none.wrap(0, body), body);
    EXPECT_EQ(none.unwrap(body), body);
    auto [flags, out] = none.wrap_fastpath(body);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(out, body);
    EXPECT_EQ(none.unwrap_fastpath(0x1, body), body);
    EXPECT_RDP_ERROR(none.unwrap_fastpath(0x2, body), RdpError::Protocol,
                     "fastpath frame has RDP-layer encryption enabled but no keys are established: flags=2");
}

TEST(SecurityWrap, wrap_unwrap_both_roles_with_and_without_salt) {
    for (std::uint32_t method : {0x01u, 0x08u, 0x02u}) {
        SCOPED_TRACE(method);
        auto p = pair(method);
        Bytes body = filled(100, 5);
        // Unsalted by default: 08 00 00 00, then the plain MAC.
        Bytes w = p.client.wrap(0, body);
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), bytes({0x08, 0x00, 0x00, 0x00}));
        // With the salt off, the server's context reproduces the MAC the client wrote, since both
        // derive the same MAC key.
        auto mac = p.server.context()->sign(body, Direction::Outgoing, false);
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), w.begin() + 4)) << "unsalted MAC over the plaintext";
        EXPECT_NE(Bytes(w.begin() + 12, w.end()), body);
        EXPECT_EQ(p.server.unwrap(w), body);

        p.client.set_salted_mac(true);
        // 0x08 in the second byte tells the receiver that the MAC is salted, so the server can
        // check it without set_salted_mac having been called on its side.
        w = p.client.wrap(0, body);
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), bytes({0x08, 0x08, 0x00, 0x00}));
        EXPECT_EQ(p.server.unwrap(w), body);

        // A licence packet keeps its own flag after unwrapping.
        Bytes lic = p.server.wrap(SEC_LICENSE_PKT, body);
        // 0x88 is the licence flag 0x80 with the encryption bit 0x08 added; unwrapping takes just
        // the latter away again.
        EXPECT_EQ(lic[0], 0x88);
        EXPECT_EQ(p.client.unwrap(lic), test::concat(bytes({0x80, 0, 0, 0}), body));
        Bytes plain_pdu = test::concat(bytes({0x80, 0x00, 0x00, 0x00}), body);
        EXPECT_EQ(p.client.unwrap(plain_pdu), plain_pdu) << "unencrypted: taken unchanged, no MAC";

        // Tampering: the MAC check fails after the stream advanced.
        Bytes bad = p.server.wrap(0, body);
        // RC4 is a plain XOR, so one flipped ciphertext bit flips one plaintext bit and the
        // recomputed MAC differs.
        bad.back() ^= 1;
        EXPECT_RDP_ERROR(p.client.unwrap(bad), RdpError::Authentication,
                         "RDP security layer signature verification failed");
        EXPECT_RDP_ERROR(p.client.unwrap(bytes({0x08, 0x00, 0x00, 0x00, 1, 2})), RdpError::Underrun,
                         "need 8 bytes, have 2");

        auto salted = p.client.wrap_fastpath(body);
        // Bit 0x2 marks encryption and bit 0x1 the salted MAC.
        EXPECT_EQ(salted.first, 0x3);
        EXPECT_EQ(p.server.unwrap_fastpath(salted.first, salted.second), body);
        p.client.set_salted_mac(false);
        auto plain = p.client.wrap_fastpath(body);
        EXPECT_EQ(plain.first, 0x2);
        plain.second[3] ^= 0x40;
        EXPECT_RDP_ERROR(p.server.unwrap_fastpath(plain.first, plain.second), RdpError::Authentication,
                         "fastpath signature verification failed");
    }
}

TEST(SecurityWrap, ten_thousand_pdus_cross_key_updates_both_ways) {
    auto p = pair(0x02);
    p.client.set_salted_mac(true);
    p.server.set_salted_mac(true);
    for (int i = 0; i < 10000; ++i) {
        // Sizes run from 0 to 299, so empty bodies take part too. ASSERT stops at the first
        // mismatch, because one lost step would make the following packets fail as well.
        Bytes body = filled(std::size_t(i % 300), std::uint8_t(i));
        ASSERT_EQ(p.server.unwrap(p.client.wrap(0, body)), body) << i;
        auto [f, d] = p.server.wrap_fastpath(body);
        ASSERT_EQ(p.client.unwrap_fastpath(f, d), body) << i;
    }
    EXPECT_EQ(p.server.context()->decrypt_count, 10000u);
    // Updates fall at packets 4097 and 8193, leaving 10000 - 8192 = 1808 uses of the current key,
    // while the total count is not reset.
    EXPECT_EQ(p.client.context()->decrypt_uses, 10000u - 2 * 4096u);
}

}  // namespace
}  // namespace velmora::rdp
