/*
 * Writes bytes as hexadecimal text, and computes SHA-256 digests that go through the same
 * conversion.
 */
#include "core/hash_util.hpp"

#include <openssl/sha.h>

namespace velmora::hash_util {

std::string to_hex(std::span<const std::uint8_t> bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half comes first and zeros are kept, so 0x0A gives "0a" and the length is twice
        // the input.
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return to_hex(digest);
}

}  // namespace velmora::hash_util
