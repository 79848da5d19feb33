// The encoder of the desktop frame stream: NV12 frames in, Annex-B H.264
// out. The hardware encoder when the platform has one, else OpenH264 with
// settings for screen content.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "encode/hw_encoder.hpp"
#include "protocol/rdp/core/cursor.hpp"

class ISVCEncoder;

namespace velmora::encode {

enum class OutputBackend { Hardware, Software };

// One OpenH264 encoder; frees itself.
struct SoftwareEncoder {
    ISVCEncoder* encoder = nullptr;
    SoftwareEncoder() = default;
    SoftwareEncoder(const SoftwareEncoder&) = delete;
    SoftwareEncoder& operator=(const SoftwareEncoder&) = delete;
    ~SoftwareEncoder();
};

namespace avc {
// OpenH264 with the frame stream's settings at this size and bitrate.
std::unique_ptr<SoftwareEncoder> create_software_encoder(std::uint16_t width, std::uint16_t height,
                                                         std::uint32_t bitrate);
}  // namespace avc

class OutputEncoder {
public:
    std::string description;
    OutputBackend backend = OutputBackend::Software;
    std::optional<rdp::Bytes> pending_output;
    std::uint32_t in_flight = 0;
    std::uint32_t bitrate = 0;
    std::uint16_t width = 0, height = 0;
    bool force_keyframe = false;

    static std::unique_ptr<OutputEncoder> with_bitrate(std::uint16_t width, std::uint16_t height, std::uint32_t bitrate);
    // The largest frame H.264 levels allow (4096x2304): OpenH264 refuses to
    // start above it, as hardware encoders do.
    static constexpr std::uint32_t kMaxMacroblocks = 36'864;
    // Whether a picture of this size, padded to whole macroblocks, is within it.
    static bool takes(std::uint16_t width, std::uint16_t height);
    void set_bitrate(std::uint32_t bitrate);
    void submit_nv12(rdp::ByteView y, rdp::ByteView uv, std::uint64_t timestamp_ms);
    std::optional<rdp::Bytes> take_output(std::chrono::milliseconds wait);

private:
    std::unique_ptr<HwEncoder> hardware_;
    std::unique_ptr<SoftwareEncoder> software_;
    rdp::Bytes u_, v_;  // the split chroma planes, reused
};

}  // namespace velmora::encode
