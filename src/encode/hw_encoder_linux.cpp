#include "encode/hw_encoder.hpp"

namespace velmora::encode {

// No hardware encoder is used on Linux: the frame stream is encoded in software.
std::variant<HwEncoder::Created, std::string> HwEncoder::create(std::uint16_t, std::uint16_t, std::uint32_t) {
    return std::string("hardware H.264 encoder unavailable on linux");
}

}  // namespace velmora::encode
