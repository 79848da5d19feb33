// The platform's hardware H.264 encoder of the desktop frame stream. Where
// none exists, creation fails with a reason and the caller encodes in software.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::encode {

class HwEncoder {
public:
    virtual ~HwEncoder() = default;

    struct Created {
        std::unique_ptr<HwEncoder> encoder;
        std::string name;  // the profile it obtained
    };
    // The encoder, or the text saying why there is none.
    static std::variant<Created, std::string> create(std::uint16_t width, std::uint16_t height, std::uint32_t bitrate);

    // Each returns nothing on success, else an error text.
    virtual std::optional<std::string> set_bitrate(std::uint32_t bitrate) = 0;
    virtual std::optional<std::string> submit_nv12(rdp::ByteView y, rdp::ByteView uv, std::uint64_t timestamp_ms,
                                                   bool force_keyframe) = 0;
    // Annex-B bytes of the next frame, parameter sets before key frames;
    // nothing within the wait; or an error text.
    virtual std::variant<std::monostate, rdp::Bytes, std::string> take_output(std::chrono::milliseconds wait) = 0;
};

}  // namespace velmora::encode
