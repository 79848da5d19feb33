// Server certificates of standard security (proprietary and X.509 chain),
// the public key and fingerprint of a TLS certificate, and raw RSA.
#pragma once

#include <string>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct RsaPublicKey {
    Bytes modulus;   // little-endian
    Bytes exponent;  // little-endian
};

namespace certificate {

RsaPublicKey parse_server_certificate(ByteView cert);
// The whole DER SubjectPublicKeyInfo of a DER X.509 certificate.
ByteView extract_public_key_der(ByteView cert);
// The subjectPublicKey bit string's contents (PKCS#1 RSAPublicKey for RSA).
Bytes extract_public_key_pkcs1(ByteView cert);
// SHA-256 as 32 lower-case hex pairs joined by ':'.
std::string fingerprint_sha256(ByteView bytes);

}  // namespace certificate

namespace rsa {

// Raw RSA (no padding) of little-endian numbers; the result is as long as the modulus.
// Exponents over 2^32 and moduli over 16384 bits are refused.
Bytes public_encrypt(ByteView plaintext, ByteView modulus, ByteView exponent);

}  // namespace rsa

}  // namespace velmora::rdp
