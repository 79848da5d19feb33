// Standard base64 (RFC 4648 alphabet, with padding), strict on decode.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base64_util {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Decodes canonical padded base64 only: no white space, padding exactly where
// needed, unused trailing bits zero. Throws `Error` naming the fault.
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace velmora::base64_util
