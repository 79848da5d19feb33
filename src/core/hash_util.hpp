// Digests and hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::hash_util {

// Two hexadecimal digits per byte, lower case unless `upper`.
std::string to_hex(std::span<const std::uint8_t> bytes, bool upper = false);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::hash_util
