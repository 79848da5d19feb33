#include "core/id_factory.hpp"

#include <cstdint>

#include <openssl/rand.h>

#include "core/error.hpp"
#include "core/hash_util.hpp"

namespace velmora::id_factory {

std::string uuid() {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) fatal("system random source failed");
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = hash_util::to_hex(b);
    hex.resize(21);
    return hex;
}

}  // namespace velmora::id_factory
