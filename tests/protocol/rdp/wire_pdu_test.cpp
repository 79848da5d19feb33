/*
 * Checks, byte for byte, the encoders and parsers for server certificates, raw RSA, X.224, MCS,
 * GCC and virtual channel chunks. Helpers build well-formed input, and the tests either compare
 * exact output or damage one field and expect a given error kind and message. Tables pair each
 * malformed input with its error, so the wording and the numbers in messages are part of what is
 * pinned. The tests do not depend on each other, but inside the last one a single channel table
 * carries its chunk size and half-built messages from step to step, so the order of its calls
 * matters.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "protocol/rdp/crypto/certificate.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace wire_pdu_test {

using test::bytes;
using test::concat;

using test::proprietary_cert;
using test::u32le;

// A self-signed DER certificate over a fresh RSA key.
Bytes x509_der(int bits = 1024) {
    // Each call makes a new key, so two certificates from here have different moduli and a test
    // can tell which one was parsed.
    EVP_PKEY* key = EVP_RSA_gen(bits);
    X509* x = X509_new();
    // The X.509 version field counts from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    // Issuer equals subject, which with the certificate's own key makes it self-signed. Every
    // field has to be set before X509_sign, because the signature covers them.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer itself. The bytes are copied out before
    // OPENSSL_free releases it.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Builds a version 2 chain: version, count, then each certificate behind its 32-bit little-endian
// length. The count is a separate argument so that a test can announce more certificates than it
// supplies.
Bytes chain(const std::vector<Bytes>& certs, std::uint32_t count) {
    Bytes out = concat(u32le(2), u32le(count));
    for (const auto& c : certs) out = concat(concat(out, u32le(std::uint32_t(c.size()))), c);
    return out;
}

TEST(ServerCertificate, proprietary_keys) {
    // The high bit of the version does not matter: 0x80000001 is parsed as version 1. Of the 72
    // key bytes 512 / 8 = 64 are modulus and 8 are padding, and the last argument must be 64 - 1 =
    // 63.
    auto key = certificate::parse_server_certificate(proprietary_cert(0x80000001, 72, 512, 63));
    EXPECT_EQ(key.modulus.size(), 64u);
    EXPECT_EQ(key.exponent, bytes({0x01, 0x00, 0x01, 0x00}));

    struct Bad {
        Bytes cert;
        RdpError kind;
        std::string msg;
    };
    // The patched offsets follow the layout: version at 0, signature algorithm at 4, key algorithm
    // at 8, blob type at 12, blob length at 14 and the blob, starting with its magic, at 16.
    Bytes wrong_alg = proprietary_cert(1, 72, 512, 63);
    wrong_alg[4] = 2;
    Bytes wrong_blob = proprietary_cert(1, 72, 512, 63);
    wrong_blob[12] = 7;
    Bytes wrong_magic = proprietary_cert(1, 72, 512, 63);
    wrong_magic[16] = 'X';
    const Bad bad[] = {
        {proprietary_cert(3, 72, 512, 63), RdpError::Protocol, "invalid server certificate chain version: 3"},
        {wrong_alg, RdpError::Unsupported, "unsupported server certificate algorithm: signature 2 key 1"},
        {wrong_blob, RdpError::Protocol, "invalid server public key blob type: 0x0007"},
        {wrong_magic, RdpError::Protocol, "server public key is missing the RSA1 magic"},
        {proprietary_cert(1, 8, 0, 0), RdpError::Protocol, "invalid server public key length: 8"},
        {proprietary_cert(1, 71, 512, 63), RdpError::Protocol,
         "invalid server public key bit length: 512 bits for 71 bytes"},
        {proprietary_cert(1, 72, 512, 64), RdpError::Protocol,
         "invalid server public key data length: 512 bits for 64 bytes"},
        {bytes({0x01, 0x00}), RdpError::Underrun, "need 4 bytes, have 2"},
    };
    for (const auto& b : bad) EXPECT_RDP_ERROR(certificate::parse_server_certificate(b.cert), b.kind, b.msg);
    // A blob length that lies about its size is cut at the data.
    Bytes cut = proprietary_cert(1, 72, 512, 63);
    // The blob is 20 fixed bytes plus 72 key bytes, 92 in all, and ends the certificate. Removing
    // 4 leaves 88, and the error names the whole blob, so its length is checked before the fields
    // inside it are read.
    cut.resize(cut.size() - 4);
    EXPECT_RDP_ERROR(certificate::parse_server_certificate(cut), RdpError::Underrun, "need 92 bytes, have 88");
}

TEST(ServerCertificate, x509_chain_public_key_and_fingerprint) {
    // Three different keys, so the comparison below can only succeed if the last certificate of
    // the chain was used.
    Bytes a = x509_der(), b = x509_der(), c = x509_der();
    auto key = certificate::parse_server_certificate(chain({a, b, c}, 3));
    // The third certificate's key: its DER modulus starts with 00, dropped and reversed.
    Bytes pkcs1 = certificate::extract_public_key_pkcs1(c);
    der::DerReader outer(pkcs1);
    der::DerReader seq(outer.expect(0x30).content);
    auto mod = seq.expect(0x02).content;
    ASSERT_EQ(mod[0], 0x00);
    EXPECT_EQ(key.modulus.size(), mod.size() - 1);
    // Going backwards, the leading 00 comes last, and stopping at rend() - 1 leaves it out: 00 C1
    // .. 05 becomes 05 .. C1.
    EXPECT_EQ(key.modulus, Bytes(mod.rbegin(), mod.rend() - 1));
    // Three bytes here, against four in the proprietary form, because the exponent comes from a
    // DER integer and not from a fixed 32-bit field.
    EXPECT_EQ(key.exponent, bytes({0x01, 0x00, 0x01}));

    // The count says 2 but the data ends after one certificate, so reading the second length finds
    // 0 of its 4 bytes.
    EXPECT_RDP_ERROR(certificate::parse_server_certificate(chain({a}, 2)), RdpError::Underrun, "need 4 bytes, have 0");
    EXPECT_RDP_ERROR(certificate::parse_server_certificate(chain({}, 0)), RdpError::Protocol,
                     "server certificate chain is empty");

    // subjectPublicKey bit string with one unused bit.
    auto spki = certificate::extract_public_key_der(a);
    der::DerReader sr(spki);
    der::DerReader si(sr.expect(0x30).content);
    // Steps over the algorithm identifier, which comes before the bit string inside
    // subjectPublicKeyInfo.
    si.next_element();
    auto bits = si.expect(0x03).content;
    Bytes padded = a;
    // The first content byte of a bit string is its number of unused bits. The offset is only
    // meaningful while the parsed key is a view into `a`, so `a` must stay alive and unchanged;
    // the damage goes into a copy.
    padded[std::size_t(bits.data() - a.data())] = 0x01;
    EXPECT_RDP_ERROR(certificate::extract_public_key_pkcs1(padded), RdpError::Encoding,
                     "invalid x509 public key bit string padding: 1");
    EXPECT_RDP_ERROR(certificate::extract_public_key_pkcs1(bytes({0x02, 0x01, 0x00})), RdpError::Encoding,
                     "der expected tag 0x30, got 0x02");

    std::string fp = certificate::fingerprint_sha256(a);
    // 32 digest bytes give 64 hex digits and 31 colons between them, 95 characters. Colons
    // therefore sit at 2, 5, 8 and so on up to 92.
    ASSERT_EQ(fp.size(), 95u);
    for (std::size_t i = 0; i < fp.size(); ++i) EXPECT_EQ(fp[i] == ':', i % 3 == 2) << i;
    // The SHA-256 of empty input is a well-known constant, so this pins digit case and byte order
    // independently of the certificate helper.
    EXPECT_EQ(certificate::fingerprint_sha256(Bytes{}),
              "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55");
}

TEST(Rsa, raw_public_encrypt) {
    // 3^3 mod 33 = 27; little-endian in and out, padded to the modulus length.
    EXPECT_EQ(rsa::public_encrypt(bytes({3}), bytes({33, 0}), bytes({3})), bytes({27, 0}));
    // The modulus is 2^512 - 1, far above 2^3 = 8, so no reduction happens and the result is
    // simply 8 in the lowest byte.
    Bytes modulus(64, 0xFF);
    Bytes random(32, 0x00);
    random[0] = 2;
    Bytes c = rsa::public_encrypt(random, modulus, bytes({0x03}));
    ASSERT_EQ(c.size(), 64u);
    EXPECT_EQ(c[0], 8);
    EXPECT_EQ(c[63], 0);  // small result: zero bytes at the most significant end
    // An all-zero modulus is refused with the same message as an empty exponent below. The message
    // gives byte lengths, not values, so a zero modulus still shows as 64 bytes.
    EXPECT_RDP_ERROR(rsa::public_encrypt(random, Bytes(64, 0), bytes({3})), RdpError::Protocol,
                     "invalid RSA public key: modulus 64 bytes exponent 1 bytes");
    EXPECT_RDP_ERROR(rsa::public_encrypt(random, modulus, Bytes{}), RdpError::Protocol,
                     "invalid RSA public key: modulus 64 bytes exponent 0 bytes");
    EXPECT_RDP_ERROR(rsa::public_encrypt(Bytes(65, 1), modulus, bytes({3})), RdpError::Protocol,
                     "RSA plaintext of 65 bytes exceeds modulus of 64 bytes");
}

TEST(Rsa, key_size_bounds) {
    // The bounds themselves pass; zero bytes at the most significant end do not count.
    Bytes two_to_32 = bytes({0, 0, 0, 0, 1, 0, 0, 0});
    // 2048 bytes of 0xFF are exactly 16384 bits. The zero bytes up to 2100 add no bits, yet the
    // output keeps the full 2100 bytes, because it is padded to the modulus as given.
    Bytes top(2048, 0xFF);  // 16384 bits
    top.resize(2100, 0);
    EXPECT_EQ(rsa::public_encrypt(bytes({2}), top, two_to_32).size(), 2100u);

    struct Bad {
        const char* name;
        Bytes modulus, exponent;
        std::string msg;
    };
    // 2048 * 8 bits below the last byte plus its one set bit make 16385.
    Bytes over(2049, 0);
    over.back() = 1;  // 16385 bits
    // The exponent limit is on the value, not on the bit count: 2^32 is itself 33 bits long and
    // passes above, while 2^32 + 1 has the same 33 bits and is refused.
    const Bad bad[] = {
        {"2^32 + 1", bytes({33, 0}), bytes({1, 0, 0, 0, 1}), "RSA public exponent of 33 bits exceeds 2^32"},
        {"2^33", bytes({33, 0}), bytes({0, 0, 0, 0, 2}), "RSA public exponent of 34 bits exceeds 2^32"},
        {"a 4096-bit exponent", bytes({33, 0}), Bytes(512, 0xFF), "RSA public exponent of 4096 bits exceeds 2^32"},
        {"16385-bit modulus", over, bytes({3}), "RSA modulus of 16385 bits exceeds 16384 bits"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_RDP_ERROR(rsa::public_encrypt(bytes({2}), b.modulus, b.exponent), RdpError::Protocol, b.msg);
    }
}

TEST(X224, headers_and_negotiation_request) {
    Bytes plain = build_connection_request(std::nullopt, std::nullopt, 0x0B);
    // The total is 0x13 = 19 bytes: 4 of TPKT, 7 of X.224 and 8 of negotiation request. The length
    // indicator 0x0E = 14 leaves out the TPKT header and itself.
    EXPECT_EQ(plain, bytes({0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x08, 0x00, 0x0B, 0, 0, 0}));

    struct Case {
        std::optional<Bytes> token;
        std::optional<std::string> user;
        std::string middle;
    };
    // A token takes precedence over the user name, and CR LF is added only when the token does not
    // already end in it. User names are cut to nine characters, not nine bytes: ten two-byte
    // letters come out as nine letters in 18 bytes, never splitting one.
    const Case cases[] = {
        {std::nullopt, "ABCDEFGHIJKLM", "Cookie: mstshash=ABCDEFGHI\r\n"},
        {std::nullopt, "", "Cookie: mstshash=\r\n"},
        {std::nullopt, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "Cookie: mstshash=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\r\n"},
        {bytes({'t', 'o', 'k', '\r', '\n'}), "ignored", "tok\r\n"},
        {bytes({'x'}), std::nullopt, "x\r\n"},
    };
    for (const auto& c : cases) {
        Bytes req = build_connection_request(c.token, c.user, 0);
        // Drops the 11 header bytes in front and the 8-byte negotiation request behind, leaving
        // just the token or cookie.
        std::string middle(req.begin() + 11, req.end() - 8);
        EXPECT_EQ(middle, c.middle);
        EXPECT_EQ(req[4], req.size() - 5);
        EXPECT_EQ((req[2] << 8) | req[3], int(req.size()));
    }
    // 6 fixed bytes, 240 of token, 2 of CR LF and 8 of negotiation request make 256, one more than
    // the single-byte length indicator can hold.
    EXPECT_RDP_ERROR(build_connection_request(Bytes(240, 'a'), std::nullopt, 0), RdpError::Encoding,
                     "x224 header too large: 256");

    WriteCursor w;
    w.write_u8(3);
    w.write_u8(0);
    w.write_u16_be(0);
    // Fills the packet to 65535 bytes in total, the largest value of the 16-bit TPKT length. The
    // single byte written afterwards tips it over.
    w.write_zeros(65535 - 4);
    finish_header(w, 0);
    EXPECT_EQ(w.bytes()[2], 0xFF);
    w.write_u8(0);
    EXPECT_RDP_ERROR(finish_header(w, 0), RdpError::Encoding, "tpkt payload too large: 65536");
    // The length is patched in at offset 2, so a writer holding one byte has no room for it and
    // must fail instead of writing past its end.
    WriteCursor tiny;
    tiny.write_u8(3);
    EXPECT_RDP_ERROR(finish_header(tiny, 0), RdpError::Encoding, "patch 2+2 beyond 1");
}

TEST(X224, connection_confirm) {
    // Wraps a negotiation part in a connection confirm without the TPKT header. The length
    // indicator counts the 6 fixed bytes after it plus the part, so it stays right for any small
    // `neg`.
    auto confirm = [](Bytes neg) {
        Bytes out = bytes({int(6 + neg.size()), 0xD0, 0, 0, 0, 0, 0});
        return concat(out, neg);
    };
    auto r = parse_connection_confirm(confirm(bytes({0x02, 0x01, 0x08, 0x00, 0x01, 0, 0, 0})));
    EXPECT_EQ(r.selected_protocol, 1u);
    EXPECT_TRUE(r.extended_client_data);
    // A confirm with no negotiation part is valid and means protocol 0.
    EXPECT_EQ(parse_connection_confirm(confirm({})).selected_protocol, 0u);
    // Correlation info of 36 bytes, header included, comes first. It has to be skipped by its own
    // length for the response behind it to be found.
    Bytes corr = bytes({0x06, 0x00, 36, 0x00});
    corr.resize(36, 0x42);
    auto rc = parse_connection_confirm(confirm(concat(corr, bytes({0x02, 0x00, 0x08, 0x00, 0x02, 0, 0, 0}))));
    EXPECT_EQ(rc.selected_protocol, 2u);
    EXPECT_FALSE(rc.extended_client_data);

    struct Bad {
        Bytes in;
        RdpError kind;
        std::string msg;
    };
    // Each row stops at a different check, in reading order: length indicator, X.224 code, then
    // type and length of the negotiation part. A failure code without a known text, such as 42, is
    // still reported as Rejected with its number.
    const Bad bad[] = {
        {bytes({0x00, 0xD0}), RdpError::Protocol, "x224 length indicator is zero"},
        {bytes({0x06, 0x80, 0, 0, 0, 0, 0}), RdpError::Rejected, "server sent x224 disconnect request"},
        {bytes({0x06, 0xF0, 0, 0, 0, 0, 0}), RdpError::Protocol, "unexpected x224 code: 0xf0"},
        {confirm(bytes({0x02, 0x00, 0x09, 0x00, 1, 0, 0, 0, 0})), RdpError::Protocol,
         "unexpected negotiation response length: 9"},
        {confirm(bytes({0x03, 0x00, 0x08, 0x00, 42, 0, 0, 0})), RdpError::Rejected,
         "unknown negotiation failure (code=0x0000002a)"},
        {confirm(bytes({0x03, 0x00, 0x08, 0x00, 5, 0, 0, 0})), RdpError::Rejected, "server requires NLA (code=0x00000005)"},
        {confirm(bytes({0x06, 0x00, 0x10, 0x00})), RdpError::Protocol, "unexpected correlation info length: 16"},
        {confirm(bytes({0x07, 0x00, 0x08, 0x00})), RdpError::Protocol, "unexpected negotiation type: 0x07"},
        {confirm(bytes({0x02, 0x00, 0x08})), RdpError::Underrun, "need 2 bytes, have 1"},
    };
    for (const auto& b : bad) EXPECT_RDP_ERROR(parse_connection_confirm(b.in), b.kind, b.msg);

    // The X.224 data header must have a length indicator of 2; only that byte is wrong here.
    Bytes data = bytes({0x03, 0xF0, 0x80});
    ReadCursor dr(data);
    EXPECT_RDP_ERROR(read_data_header(dr), RdpError::Protocol, "unexpected x224 data length indicator: 3");
}

TEST(Mcs, domain_pdus) {
    Bytes gcc(300, 0x5A);
    Bytes ci = build_connect_initial(gcc);
    // Offset 7 is just past the TPKT and X.224 headers. 7F 65 is the two-byte BER application tag
    // 101, and 82 announces a length in two bytes.
    EXPECT_EQ(Bytes(ci.begin() + 7, ci.begin() + 10), bytes({0x7F, 0x65, 0x82}));
    // 300 is 0x012C, too big for the short length form, so the payload at the end is preceded by
    // 82 01 2C.
    EXPECT_EQ(Bytes(ci.end() - 303, ci.end() - 300), bytes({0x82, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(ci.begin() + 12, ci.begin() + 19), bytes({0x04, 0x00, 0x04, 0x00, 0x01, 0x01, 0xFF}));

    // User ids are sent as the distance from 1001, so 1007 becomes 00 06, while the channel id
    // 1003 is sent whole as 03 EB. That is why 1000 is refused below.
    EXPECT_EQ(build_channel_join_request(1007, 1003),
              bytes({0x03, 0x00, 0x00, 0x0C, 0x02, 0xF0, 0x80, 0x38, 0x00, 0x06, 0x03, 0xEB}));
    EXPECT_RDP_ERROR(build_channel_join_request(1000, 1003), RdpError::Encoding, "per integer16 below minimum: 1000 < 1001");
    EXPECT_EQ(build_erect_domain_request(), bytes({0x03, 0, 0, 12, 0x02, 0xF0, 0x80, 0x04, 0x01, 0x00, 0x01, 0x00}));

    Bytes sd = build_send_data_request(1007, 1003, Bytes(1000, 1));
    // PER lengths from 128 upwards take two bytes with the top bit set: 0x8000 | 1000 = 0x83E8.
    EXPECT_EQ(Bytes(sd.begin() + 13, sd.begin() + 15), bytes({0x83, 0xE8}));
    // 0x7FFF is the largest length the 15 remaining bits can hold; with 15 header bytes the packet
    // is 32782 long. One byte more overflows, and 0x10000 is reported by a different check.
    EXPECT_EQ(build_send_data_request(1007, 1003, Bytes(0x7FFF, 1)).size(), 32782u);
    EXPECT_RDP_ERROR(build_send_data_request(1007, 1003, Bytes(0x8000, 1)), RdpError::Encoding,
                     "per length overflow: 32768");
    EXPECT_RDP_ERROR(build_send_data_request(1007, 1003, Bytes(0x10000, 1)), RdpError::Encoding, "MCS data too long");

    Bytes dh = bytes({0x02, 0xF0, 0x80});
    // The upper six bits of the first byte select the PDU: 0x2E >> 2 = 11 is attach user confirm.
    // After the result byte, 00 06 gives 6 + 1001 = 1007.
    EXPECT_EQ(parse_attach_user_confirm(concat(dh, bytes({0x2E, 0x00, 0x00, 0x06}))), 1007);
    EXPECT_EQ(parse_channel_join_confirm(concat(dh, bytes({0x3E, 0x00, 0x00, 0x06, 0x03, 0xEB, 0x03, 0xEB}))), 1003);
    // Without its flag the joined channel is not there to compare.
    EXPECT_EQ(parse_channel_join_confirm(concat(dh, bytes({0x3C, 0x00, 0x00, 0x06, 0x03, 0xEB}))), 1003);
    auto ind = parse_send_data_indication(concat(dh, bytes({0x68, 0x00, 0x01, 0x03, 0xEB, 0x70, 0x05, 1, 2, 3, 4, 5})));
    EXPECT_EQ(ind.channel_id, 1003);
    EXPECT_EQ(ind.data, bytes({1, 2, 3, 4, 5}));

    struct Bad {
        Bytes in;
        int which;  // 0 attach, 1 join, 2 indication, 3 connect response
        RdpError kind;
        std::string msg;
    };
    // The disconnect reason straddles two bytes: the low two bits of the first, then the top bit
    // of the second. 21 80 gives 01 and 1, which is 3; 22 00 gives 10 and 0, which is 4.
    const Bad bad[] = {
        {concat(dh, bytes({0x2E, 0x02, 0x00, 0x06})), 0, RdpError::Rejected, "MCS attach user rejected: result=2"},
        {concat(dh, bytes({0x3C, 0x00})), 0, RdpError::Protocol, "MCS expected attach user confirm, got 15"},
        {concat(dh, bytes({0x3E, 0x01, 0, 6, 3, 0xEB})), 1, RdpError::Rejected, "MCS channel join rejected: result=1"},
        {concat(dh, bytes({0x3E, 0x00, 0, 6, 3, 0xEB, 3, 0xEC})), 1, RdpError::Protocol,
         "MCS channel join mismatch: requested 1003 got 1004"},
        {concat(dh, bytes({0x21, 0x80})), 2, RdpError::Rejected, "server disconnected MCS connection: reason=3"},
        {concat(dh, bytes({0x22, 0x00})), 2, RdpError::Rejected, "server disconnected MCS connection: reason=4"},
        {concat(dh, bytes({0x70})), 2, RdpError::Protocol, "MCS expected send data indication, got 28"},
        {concat(dh, bytes({0x68, 0, 1, 3, 0xEB, 0x70, 0x05, 1})), 2, RdpError::Underrun, "need 5 bytes, have 1"},
        {concat(dh, bytes({0x7F, 0x66, 0x05, 0x0A, 0x01, 0x0E, 0x02, 0x00})), 3, RdpError::Rejected,
         "MCS connect rejected: result=14"},
        {concat(dh, bytes({0x7F, 0x66, 0x05, 0x0A, 0x02, 0x00, 0x00, 0x00})), 3, RdpError::Encoding,
         "ber enumerated length invalid: 2"},
    };
    for (const auto& b : bad) {
        // The parsers return different types, so `which` picks the call instead of a function
        // pointer in the table.
        switch (b.which) {
        case 0: EXPECT_RDP_ERROR(parse_attach_user_confirm(b.in), b.kind, b.msg); break;
        case 1: EXPECT_RDP_ERROR(parse_channel_join_confirm(b.in), b.kind, b.msg); break;
        case 2: EXPECT_RDP_ERROR(parse_send_data_indication(b.in), b.kind, b.msg); break;
        default: EXPECT_RDP_ERROR(parse_connect_response(b.in), b.kind, b.msg); break;
        }
    }
}

// The desktop stays 1024 by 768 whatever monitors are passed, so the desktop size and the monitor
// list can disagree in these tests.
ClientCoreSettings settings_with(std::vector<Monitor> monitors, bool extended) {
    ClientCoreSettings s;
    s.client_name = "velmora";
    s.monitors = std::move(monitors);
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.extended_client_data = extended;
    return s;
}

// Walks the TS_UD_HEADER blocks: type and length of each.
std::vector<std::pair<int, int>> blocks(const Bytes& data) {
    std::vector<std::pair<int, int>> out;
    ReadCursor r(data);
    while (r.remaining()) {
        int type = r.read_u16_le();
        int len = r.read_u16_le();
        // The block length includes its own 4-byte header, so a length of 12 leaves 8 bytes to
        // skip. It must be at least 4, as the subtraction is unsigned.
        r.skip(std::size_t(len) - 4);
        out.emplace_back(type, len);
    }
    return out;
}

TEST(Gcc, client_blocks_and_monitors) {
    auto primary = Monitor::from_size(1024, 768, 96, true);
    Bytes data = gcc::build_client_data(settings_with({primary}, false), static_channels());
    // Sizes are spelled as header plus entries: four channels of 12 bytes each, and 20 bytes per
    // monitor in both monitor blocks. Adding a static channel or a monitor changes these numbers.
    std::vector<std::pair<int, int>> want = {{0xC001, 234}, {0xC004, 12}, {0xC002, 12}, {0xC003, 8 + 4 * 12},
                                             {0xC005, 12 + 20}, {0xC008, 16 + 20}};
    EXPECT_EQ(blocks(data), want);
    Bytes ext = gcc::build_client_data(settings_with({primary}, true), static_channels());
    // The extended flag only appends two blocks; the ones before them keep their order and size.
    want.push_back({0xC006, 8});
    want.push_back({0xC00A, 8});
    EXPECT_EQ(blocks(ext), want);

    Monitor p{100, 50, 1920, 1080};
    p.is_primary = true;
    Monitor second{1920, 50, 1280, 1024};
    Bytes two = gcc::build_client_data(settings_with({p, second}, false), static_channels());
    // Offset of the first monitor entry: the four blocks in front of the monitor block, 56 being 8
    // + 4 * 12, then that block's own 12-byte header.
    std::size_t mon = 234 + 12 + 12 + 56 + 12;
    ReadCursor r(ByteView(two).subspan(mon));
    // Coordinates are relative to the primary monitor's corner, and right and bottom are
    // inclusive. The second monitor starts at 1920 - 100 = 1820 and ends at 1820 + 1280 - 1 =
    // 3099. The last value marks the primary.
    std::int32_t want_defs[2][5] = {{0, 0, 1919, 1079, 1}, {1820, 0, 3099, 1023, 0}};
    for (auto& def : want_defs)
        for (std::int32_t v : def) EXPECT_EQ(std::int32_t(r.read_u32_le()), v);

    EXPECT_RDP_ERROR(gcc::build_client_data(settings_with({}, false), static_channels()), RdpError::Protocol,
                     "GCC monitor list has no primary monitor");
    // Moving the origin by the primary's left edge of 100 would take INT32_MIN below the 32-bit
    // range.
    Monitor far{INT32_MIN, 0, 10, 10};
    EXPECT_RDP_ERROR(gcc::build_client_data(settings_with({p, far}, false), static_channels()), RdpError::Encoding,
                     fmt::format("monitor left overflow: {} - 100", INT32_MIN));
    // With the primary at 0 the left edge still fits, so this row gets past the subtraction and
    // fails when the width is added.
    Monitor wide{INT32_MAX - 5, 0, 100, 10};
    Monitor origin{0, 0, 10, 10};
    origin.is_primary = true;
    EXPECT_RDP_ERROR(gcc::build_client_data(settings_with({origin, wide}, false), static_channels()),
                     RdpError::Encoding, fmt::format("monitor right overflow: {}+100", INT32_MAX - 5));
    EXPECT_RDP_ERROR(gcc::build_client_data(settings_with({primary}, false), {{"toolongname", 0}}), RdpError::Encoding,
                     "virtual channel name too long: toolongname");

    // An empty `error` marks a size that must succeed; the expected values are left at zero in
    // rows that must fail.
    struct Size {
        std::uint16_t w, h;
        std::uint32_t dpi;
        std::string error;
        std::uint32_t pw = 0, ph = 0, scale = 0;
    };
    // Millimetres are pixels * 25.4 / dpi rounded to nearest: 1080 at 96 dpi is 285.75, so 286.
    // The scale is dpi * 100 / 96 rounded down: 95 gives 98.96, so 98, just under the accepted
    // 100. 4123168605 is the smallest dpi whose scale no longer fits 32 bits.
    const Size sizes[] = {
        {1920, 1080, 96, "", 508, 286, 100},
        {1920, 1080, 480, "", 102, 57, 500},
        {1920, 1080, 120, "", 406, 229, 125},
        {1920, 1080, 95, "desktopScaleFactor out of range: 98 (dpi=95)"},
        {1920, 1080, 481, "desktopScaleFactor out of range: 501 (dpi=481)"},
        {1920, 1080, 0, "monitor DPI is 0"},
        {1920, 1080, 4123168605u, "desktopScaleFactor overflow: dpi=4123168605"},
        {3, 1080, 96, "physical size out of range: 1 mm (3px @96dpi)"},
    };
    for (const auto& s : sizes) {
        if (!s.error.empty()) {
            EXPECT_RDP_ERROR(Monitor::from_size(s.w, s.h, s.dpi, true), RdpError::Protocol, s.error);
            continue;
        }
        auto m = Monitor::from_size(s.w, s.h, s.dpi, true);
        EXPECT_EQ(m.physical_width, s.pw);
        EXPECT_EQ(m.physical_height, s.ph);
        EXPECT_EQ(m.desktop_scale_factor, s.scale);
        EXPECT_EQ(m.device_scale_factor, 100u);
    }
}

// A conference create response around `blocks`.
Bytes gcc_response(const Bytes& blocks, std::uint8_t result = 0, Bytes key = bytes({'M', 'c', 'D', 'n'})) {
    // The header bytes stay the same whatever the size of `blocks`; only the length written after
    // the key follows it. Result and key are arguments so that a test can spoil one of them and
    // keep the rest valid.
    Bytes out = bytes({0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x2A, 0x14, 0x76, 0x0A, 0x01, 0x01,
                       result, 0x01, 0xC0, 0x00});
    out = concat(out, key);
    WriteCursor w;
    per::write_length(w, std::uint16_t(blocks.size()));
    return concat(concat(out, w.bytes()), blocks);
}

TEST(Gcc, conference_request_and_server_blocks) {
    Bytes req = gcc::build_conference_create_request(bytes({0xAB, 0xCD}));
    // 0x10 is 14 more than the two data bytes. With the same 14 added, the 65522 bytes used below
    // become 65536, one more than 16 bits can hold.
    EXPECT_EQ(req, bytes({0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x10, 0x00, 0x08, 0x00, 0x10, 0x00, 0x01, 0xC0,
                          0x00, 'D', 'u', 'c', 'a', 0x02, 0xAB, 0xCD}));
    EXPECT_RDP_ERROR(gcc::build_conference_create_request(Bytes(65522)), RdpError::Encoding, "GCC user data too long");

    Bytes core = bytes({0x01, 0x0C, 0x08, 0x00, 0x04, 0x00, 0x08, 0x00});
    Bytes net = bytes({0x03, 0x0C, 0x10, 0x00, 0xEB, 0x03, 0x04, 0x00, 0xEC, 0x03, 0xED, 0x03, 0xEE, 0x03, 0xEF, 0x03});
    // The last field announces 32 bytes that do not follow. With encryption level 0 this must be
    // accepted, leaving random and certificate empty.
    Bytes sec0 = bytes({0x02, 0x0C, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0});
    Bytes multi = bytes({0x08, 0x0C, 0x08, 0x00, 0, 0, 0, 0});
    // The network block comes last, so its ids are found only if the unneeded 0x0C08 block before
    // it is skipped by its length.
    auto sd = gcc::parse_conference_create_response(gcc_response(concat(concat(concat(core, sec0), multi), net)));
    EXPECT_EQ(sd.version, 0x00080004u);
    EXPECT_EQ(sd.io_channel_id, 1003);
    EXPECT_EQ(sd.channel_ids, (std::vector<std::uint16_t>{1004, 1005, 1006, 1007}));
    EXPECT_EQ(sd.encryption_level, 0u);
    EXPECT_TRUE(sd.server_random.empty());
    EXPECT_TRUE(sd.server_certificate.empty());

    struct Bad {
        Bytes in;
        RdpError kind;
        std::string msg;
    };
    // Lengths and counts are checked against the data left before use: a block length of 0x40
    // needs 64 - 4 = 60 bytes, and 0xFFFF channels of two bytes need 131070. A block length of 2
    // is below the 4-byte header itself.
    const Bad bad[] = {
        {Bytes{}, RdpError::Underrun, "need 1 bytes, have 0"},
        {gcc_response(core), RdpError::Protocol, "GCC response is missing the server network data block"},
        {gcc_response(net, 3), RdpError::Rejected, "GCC conference create rejected: result=3"},
        {gcc_response(net, 0, bytes({'M', 'c', 'D', 'x'})), RdpError::Protocol,
         "unexpected GCC H221 key: [4d, 63, 44, 78]"},
        {gcc_response(bytes({0x03, 0x0C, 0x02, 0x00})), RdpError::Protocol, "unexpected GCC server data block length: 2"},
        {gcc_response(bytes({0x03, 0x0C, 0x40, 0x00, 0xEB, 0x03})), RdpError::Underrun, "need 60 bytes, have 2"},
        {gcc_response(bytes({0x03, 0x0C, 0x08, 0x00, 0xEB, 0x03, 0xFF, 0xFF})), RdpError::Underrun,
         "need 131070 bytes, have 0"},
    };
    for (const auto& b : bad) EXPECT_RDP_ERROR(gcc::parse_conference_create_response(b.in), b.kind, b.msg);
}

TEST(ChannelTable, split_reassemble_and_lookup) {
    // Ids are matched to the requested channels by position, so the second belongs to cliprdr and
    // the fourth to rdpsnd.
    auto t = ChannelTable::create({1004, 1005, 1006, 1007});
    EXPECT_EQ(t.channel_id("rdpsnd"), 1007);
    EXPECT_EQ(t.channel_name(1005), "cliprdr");
    EXPECT_RDP_ERROR(ChannelTable::create({1, 2, 3, 4, 5}), RdpError::Protocol,
                     "server returned more virtual channels than requested: requested 4 returned 5");
    // Fewer ids than requested is allowed; the channels left over simply have no id.
    auto two = ChannelTable::create({1004, 1005});
    EXPECT_EQ(two.channel_id("cliprdr"), 1005);
    EXPECT_EQ(two.channel_id("rdpsnd"), std::nullopt);

    struct SplitCase {
        const char* name;
        std::uint32_t chunk_size;
        std::size_t size;
        std::vector<std::pair<std::uint32_t, std::size_t>> chunks;  // flags, payload size
    };
    // Flag 0x01 marks the first chunk and 0x02 the last, so a message in one chunk has 0x03;
    // cliprdr chunks also carry 0x10. An exact multiple such as 3200 gives two full chunks and no
    // empty third, and an empty message gives none.
    const SplitCase cases[] = {
        {"rdpdr", 1600, 1600, {{0x03, 1600}}},
        {"rdpdr", 1600, 1601, {{0x01, 1600}, {0x02, 1}}},
        {"rdpdr", 16256, 20000, {{0x01, 16256}, {0x02, 3744}}},
        {"cliprdr", 1600, 3200, {{0x11, 1600}, {0x12, 1600}}},
        {"cliprdr", 1600, 10, {{0x13, 10}}},
        {"rdpdr", 1600, 0, {}},
    };
    for (const auto& c : cases) {
        t.chunk_size = c.chunk_size;
        Bytes msg(c.size);
        // A varying pattern, so that lost, repeated or swapped chunks change the reassembled
        // message.
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t(i * 7);
        std::uint16_t id = *t.channel_id(c.name);
        auto chunks = t.split(id, msg);
        // ASSERT and not EXPECT, because the loop below indexes the expected chunks by the same
        // count.
        ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
        std::optional<Bytes> whole;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto chunk = channel::parse_chunk(chunks[i]);
            // Each chunk announces the length of the whole message, not its own.
            EXPECT_EQ(chunk.total_length, c.size);
            EXPECT_EQ(chunk.flags, c.chunks[i].first);
            EXPECT_EQ(chunk.data.size(), c.chunks[i].second);
            whole = t.reassemble(id, chunk);
            // Only the final chunk yields the message; the earlier ones are kept in the table
            // between calls.
            EXPECT_EQ(whole.has_value(), i + 1 == chunks.size());
        }
        if (!chunks.empty()) EXPECT_EQ(*whole, msg);
    }
    EXPECT_RDP_ERROR(t.split(999, bytes({1})), RdpError::Protocol, "virtual channel 999 not negotiated");

    Bytes payload = bytes({9, 9});
    EXPECT_EQ(t.reassemble(1006, {2, 0x23, payload}), std::nullopt);  // suspend: ignored
    EXPECT_EQ(t.reassemble(4242, {2, 0x03, payload}), std::nullopt);  // unknown id
    Bytes first = bytes({1, 2, 3});
    // Leaves 3 of 6 announced bytes pending on purpose, so the next steps can show what a suspend
    // chunk and a new first chunk do to a half-built message.
    EXPECT_EQ(t.reassemble(1006, {6, 0x01, first}), std::nullopt);
    EXPECT_EQ(t.reassemble(1006, {2, 0x23, payload}), std::nullopt);
    Bytes restart = bytes({7});
    EXPECT_EQ(t.reassemble(1006, {2, 0x01, restart}), std::nullopt);  // drops the half message
    // 7 from the restart plus 7 from this chunk; the earlier 1, 2, 3 must not show up.
    EXPECT_EQ(t.reassemble(1006, {2, 0x02, restart}), bytes({7, 7}));

    // A chunk announcing 4 GiB is refused before anything is kept for it.
    EXPECT_RDP_ERROR(t.reassemble(1006, {0xFFFFFFFF, 0x01, payload}), RdpError::Protocol,
                     "virtual channel message too long: 4294967295");
    // Entry 2 is channel 1006, the third id. Capacity is checked instead of size because a cleared
    // buffer could still hold on to its memory.
    EXPECT_EQ(t.entries[2].pending.capacity(), 0u);
    // Middle chunks without an end cannot grow past the cap either.
    Bytes mib(1 << 20, 1);
    EXPECT_EQ(t.reassemble(1006, {64u << 20, 0x01, mib}), std::nullopt);
    // The first chunk and these 63 add up to exactly 64 MiB, which is still accepted; the two
    // bytes after the loop are what exceed the cap.
    for (int i = 1; i < 64; ++i) ASSERT_EQ(t.reassemble(1006, {64u << 20, 0x00, mib}), std::nullopt);
    EXPECT_RDP_ERROR(t.reassemble(1006, {64u << 20, 0x02, payload}), RdpError::Protocol,
                     fmt::format("virtual channel message too long: {}", (64u << 20) + 2));
    // Refusing the message must also release the 64 MiB gathered so far.
    EXPECT_EQ(t.entries[2].pending.capacity(), 0u);

    // A chunk header is two 32-bit fields, total length and flags. These inputs break off inside
    // the second and the first.
    EXPECT_RDP_ERROR(channel::parse_chunk(bytes({1, 0, 0, 0, 3, 0})), RdpError::Underrun, "need 4 bytes, have 2");
    EXPECT_RDP_ERROR(channel::parse_chunk(bytes({1, 0})), RdpError::Underrun, "need 4 bytes, have 2");
}

}  // namespace
}  // namespace velmora::rdp
