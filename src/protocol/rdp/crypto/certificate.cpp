#include "protocol/rdp/crypto/certificate.hpp"

#include <algorithm>
#include <bit>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "protocol/rdp/core/asn1.hpp"

namespace velmora::rdp {

namespace certificate {

namespace {

constexpr std::uint32_t kProprietary = 1;
constexpr std::uint32_t kX509 = 2;
constexpr std::uint32_t kRsa1Magic = 0x31415352;

RsaPublicKey parse_proprietary(ReadCursor& r) {
    std::uint32_t sig_alg = r.read_u32_le();
    std::uint32_t key_alg = r.read_u32_le();
    if (sig_alg != 1 || key_alg != 1)
        fail(RdpError::Unsupported, "unsupported server certificate algorithm: signature {} key {}", sig_alg,
             key_alg);
    std::uint16_t blob_type = r.read_u16_le();
    if (blob_type != 6) fail(RdpError::Protocol, "invalid server public key blob type: 0x{:04x}", blob_type);
    std::uint16_t blob_len = r.read_u16_le();
    ReadCursor key = r.sub_cursor(blob_len);
    if (key.read_u32_le() != kRsa1Magic) fail(RdpError::Protocol, "server public key is missing the RSA1 magic");
    std::uint32_t keylen = key.read_u32_le();
    std::uint32_t bitlen = key.read_u32_le();
    std::uint32_t datalen = key.read_u32_le();
    Bytes exponent = key.read_vec(4);
    if (keylen <= 8) fail(RdpError::Protocol, "invalid server public key length: {}", keylen);
    if (keylen != bitlen / 8 + 8)
        fail(RdpError::Protocol, "invalid server public key bit length: {} bits for {} bytes", bitlen, keylen);
    if (datalen != bitlen / 8 - 1)
        fail(RdpError::Protocol, "invalid server public key data length: {} bits for {} bytes", bitlen, datalen);
    Bytes modulus = key.read_vec(keylen - 8);
    key.skip(8);
    return RsaPublicKey{std::move(modulus), std::move(exponent)};
}

// Big-endian DER integer content to little-endian without leading zeros.
Bytes le_integer(ByteView be) {
    std::size_t i = 0;
    while (i < be.size() && be[i] == 0) ++i;
    Bytes out(be.rbegin(), be.rend() - std::ptrdiff_t(i));
    return out;
}

RsaPublicKey parse_x509_chain(ReadCursor& r) {
    std::uint32_t count = r.read_u32_le();
    if (count == 0) fail(RdpError::Protocol, "server certificate chain is empty");
    ByteView last;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = r.read_u32_le();
        last = r.read_slice(len);
    }
    Bytes pkcs1 = extract_public_key_pkcs1(last);
    der::DerReader outer(pkcs1);
    der::DerReader seq(outer.expect(0x30).content);
    ByteView modulus = seq.expect(0x02).content;
    ByteView exponent = seq.expect(0x02).content;
    return RsaPublicKey{le_integer(modulus), le_integer(exponent)};
}

}  // namespace

RsaPublicKey parse_server_certificate(ByteView cert) {
    ReadCursor r(cert);
    std::uint32_t version = r.read_u32_le() & 0x7FFFFFFF;
    if (version == kProprietary) return parse_proprietary(r);
    if (version == kX509) return parse_x509_chain(r);
    fail(RdpError::Protocol, "invalid server certificate chain version: {}", version);
}

ByteView extract_public_key_der(ByteView cert) {
    der::DerReader top(cert);
    der::DerReader certificate(top.expect(0x30).content);
    der::DerReader tbs(certificate.expect(0x30).content);
    der::DerElement e = tbs.next_element();
    if (e.tag == 0xA0) e = tbs.next_element();
    // serialNumber was just read (or is `e` when no version came); then
    // signature, issuer, validity and subject.
    for (int i = 0; i < 4; ++i) e = tbs.next_element();
    der::DerElement spki = tbs.expect(0x30);
    return spki.raw;
}

Bytes extract_public_key_pkcs1(ByteView cert) {
    der::DerReader outer(extract_public_key_der(cert));
    der::DerReader spki(outer.expect(0x30).content);
    spki.next_element();
    ByteView bits = spki.expect(0x03).content;
    if (bits.empty()) fail(RdpError::Encoding, "x509 public key bit string is empty");
    if (bits[0] != 0) fail(RdpError::Encoding, "invalid x509 public key bit string padding: {}", bits[0]);
    return Bytes(bits.begin() + 1, bits.end());
}

std::string fingerprint_sha256(ByteView bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        fail(RdpError::Protocol, "sha256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(95);
    for (unsigned i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

}  // namespace certificate

namespace rsa {

namespace {
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A server picks its key: bounds on it keep the exponentiation cheap.
constexpr std::size_t kMaxModulusBits = 16384;
constexpr std::uint64_t kMaxExponent = std::uint64_t(1) << 32;

// Bits of a little-endian integer, leading zeros not counted.
std::size_t significant_bits(ByteView le) {
    std::size_t n = le.size();
    while (n > 0 && le[n - 1] == 0) --n;
    if (n == 0) return 0;
    return (n - 1) * 8 + std::size_t(std::bit_width(unsigned(le[n - 1])));
}

bool exponent_too_large(ByteView le) {
    std::size_t bits = significant_bits(le);
    if (bits > 33) return true;
    std::uint64_t v = 0;
    for (std::size_t i = (bits + 7) / 8; i-- > 0;) v = (v << 8) | le[i];
    return v > kMaxExponent;
}
}  // namespace

Bytes public_encrypt(ByteView plaintext, ByteView modulus, ByteView exponent) {
    bool zero_modulus = std::all_of(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b == 0; });
    if (exponent.empty() || zero_modulus)
        fail(RdpError::Protocol, "invalid RSA public key: modulus {} bytes exponent {} bytes", modulus.size(),
             exponent.size());
    if (exponent_too_large(exponent))
        fail(RdpError::Protocol, "RSA public exponent of {} bits exceeds 2^32", significant_bits(exponent));
    if (significant_bits(modulus) > kMaxModulusBits)
        fail(RdpError::Protocol, "RSA modulus of {} bits exceeds {} bits", significant_bits(modulus), kMaxModulusBits);
    if (plaintext.size() > modulus.size())
        fail(RdpError::Protocol, "RSA plaintext of {} bytes exceeds modulus of {} bytes", plaintext.size(),
             modulus.size());
    Bn m(BN_lebin2bn(plaintext.data(), int(plaintext.size()), nullptr));
    Bn e(BN_lebin2bn(exponent.data(), int(exponent.size()), nullptr));
    Bn n(BN_lebin2bn(modulus.data(), int(modulus.size()), nullptr));
    Bn c(BN_new());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (!m || !e || !n || !c || !ctx || BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1)
        fail(RdpError::Protocol, "RSA modular exponentiation failed");
    Bytes out(modulus.size());
    if (BN_bn2lebinpad(c.get(), out.data(), int(out.size())) < 0)
        fail(RdpError::Protocol, "RSA modular exponentiation failed");
    return out;
}

}  // namespace rsa

}  // namespace velmora::rdp
