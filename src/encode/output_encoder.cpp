/*
 * Turns NV12 pictures into H.264 frames through one of two backends, chosen once when the encoder
 * is made: the platform's hardware encoder, or OpenH264 if that cannot be created. A caller
 * submits a picture, then takes its bytes; the in-flight count ties the two halves together and
 * tells the taking side whether anything is owed. OpenH264 encodes inside the submit call and
 * parks the result in a single slot, while hardware output is collected later, with a wait. Errors
 * of either backend are raised through rdp::fail.
 */
#include "encode/output_encoder.hpp"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>

namespace velmora::encode {

using rdp::Bytes;
using rdp::ByteView;
using rdp::RdpError;

// A null pointer means creation failed and there is nothing to release. Otherwise the encoder is
// uninitialised before it is destroyed, the order OpenH264 asks for.
SoftwareEncoder::~SoftwareEncoder() {
    if (!encoder) return;
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

namespace avc {

namespace {
// Upper bound on slices per picture; small pictures get fewer.
constexpr unsigned kSlices = 4;
}

std::unique_ptr<SoftwareEncoder> create_software_encoder(std::uint16_t width, std::uint16_t height,
                                                         std::uint32_t bitrate) {
    auto out = std::make_unique<SoftwareEncoder>();
    if (int rc = WelsCreateSVCEncoder(&out->encoder); rc != 0 || !out->encoder) {
        // Leaves null behind, so the destructor skips an encoder that was not created.
        out->encoder = nullptr;
        rdp::fail(RdpError::Encoding, "failed to create H264 encoder: {}", rc);
    }
    // Its notes on ignored settings are for developers, not the log.
    int quiet = WELS_LOG_ERROR;
    out->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p{};
    out->encoder->GetDefaultParams(&p);
    // OpenH264 takes the rate as a signed int: 3,000,000,000 is held at 2,147,483,647 instead of
    // turning negative.
    const int rate = int(std::min<std::uint32_t>(bitrate, INT32_MAX));
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = rate;
    p.iMaxBitrate = rate;
    p.fMaxFrameRate = 60.0f;
    p.iComplexityMode = LOW_COMPLEXITY;
    // take_output treats an empty frame as an error, so the encoder must not drop pictures to save
    // bits.
    p.bEnableFrameSkip = false;
    p.iRCMode = RC_QUALITY_MODE;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.bEnableSceneChangeDetect = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableBackgroundDetection = true;
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;
    // No periodic key frames. A caller that needs one sets force_keyframe before the next submit.
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 0;
    // A whole desktop that scrolls sends every macroblock through the
    // screen-content motion search: fixed slices let OpenH264 spread that
    // over its threads. Balancing re-slices a picture whose busy part sits
    // in one band (a terminal) into uneven work and loses time.
    p.bUseLoadBalancing = false;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    // A slice needs at least one macroblock row. Height 1080 gives 1095 / 16 = 68 rows, clamped to
    // 4 slices; height 32 gives 2 rows and so 2 slices.
    layer.sSliceArgument.uiSliceNum = std::clamp<unsigned>((height + 15) / 16, 1, kSlices);
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = 60.0f;
    layer.iSpatialBitrate = rate;
    layer.iMaxSpatialBitrate = rate;
    // BT.601 limited range, as the NV12 pictures are made.
    layer.bVideoSignalTypePresent = true;
    // These fields go into the stream so that a decoder converts colours with the matrix and range
    // the pictures were made with; they do not convert anything here.
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = 6;
    layer.uiTransferCharacteristics = 6;
    layer.uiColorMatrix = 6;
    if (int rc = out->encoder->InitializeExt(&p); rc != 0) rdp::fail(RdpError::Encoding, "failed to create H264 encoder: {}", rc);
    int format = videoFormatI420;
    out->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return out;
}

}  // namespace avc

bool OutputEncoder::takes(std::uint16_t width, std::uint16_t height) {
    // Partial macroblocks count as whole ones. 1920x1080 is 120 x 68 = 8,160; 4096x2304 is 256 x
    // 144 = 36,864 and just fits, while one more row of pixels makes 37,120 and does not.
    return ((std::uint32_t(width) + 15) / 16) * ((std::uint32_t(height) + 15) / 16) <= kMaxMacroblocks;
}

std::unique_ptr<OutputEncoder> OutputEncoder::with_bitrate(std::uint16_t width, std::uint16_t height,
                                                           std::uint32_t bitrate) {
    if (width == 0 || height == 0) rdp::fail(RdpError::Protocol, "H264 encode size is zero: {}x{}", width, height);
    // NV12 keeps one chroma pair for each 2x2 block, and the plane split in submit_nv12 halves
    // both sides without rounding.
    if (width % 2 || height % 2) rdp::fail(RdpError::Protocol, "H264 encode size must be even: {}x{}", width, height);
    if (bitrate == 0) rdp::fail(RdpError::Protocol, "H264 encode bitrate is zero");
    auto out = std::make_unique<OutputEncoder>();
    out->width = width;
    out->height = height;
    out->bitrate = bitrate;
    auto hw = HwEncoder::create(width, height, bitrate);
    if (auto* created = std::get_if<HwEncoder::Created>(&hw)) {
        out->backend = OutputBackend::Hardware;
        out->hardware_ = std::move(created->encoder);
        out->description = "hardware encoder " + created->name;
        return out;
    }
    out->software_ = avc::create_software_encoder(width, height, bitrate);
    out->backend = OutputBackend::Software;
    // The variant holds the reason text here, since the branch above returned for the other case.
    out->description = "openh264 software encoder (hardware unavailable: " + std::get<std::string>(hw) + ")";
    return out;
}

void OutputEncoder::set_bitrate(std::uint32_t rate) {
    if (rate == 0) rdp::fail(RdpError::Protocol, "H264 encode bitrate is zero");
    if (rate == bitrate) return;
    if (backend == OutputBackend::Hardware) {
        // The stored rate changes only after the backend has taken the new one, so a refused
        // change can be tried again without meeting the equality check above.
        if (auto error = hardware_->set_bitrate(rate)) rdp::fail(RdpError::Encoding, "{}", *error);
    } else {
        // A new encoder at the new rate; its first frame must be an IDR frame.
        software_ = avc::create_software_encoder(width, height, rate);
        force_keyframe = true;
    }
    bitrate = rate;
}

void OutputEncoder::submit_nv12(ByteView y, ByteView uv, std::uint64_t timestamp_ms) {
    // Rows must be packed without padding, as the lengths have to match exactly: 1920x1080 needs
    // 2,073,600 luma and 1,036,800 chroma bytes. A mismatch is raised before the key frame request
    // is used up.
    const std::size_t y_need = std::size_t(width) * height, uv_need = std::size_t(width) * ((height + 1) / 2);
    if (y.size() != y_need || uv.size() != uv_need)
        rdp::fail(RdpError::Protocol, "H264 encoder NV12 length mismatch: y need {} have {} uv need {} have {}", y_need,
                  y.size(), uv_need, uv.size());
    const bool key = force_keyframe;
    force_keyframe = false;
    if (backend == OutputBackend::Hardware) {
        if (auto error = hardware_->submit_nv12(y, uv, timestamp_ms, key))
            rdp::fail(RdpError::Encoding, "hardware H264 NV12 submit failed: {}", *error);
        ++in_flight;
        return;
    }
    ISVCEncoder* enc = software_->encoder;
    if (key) enc->ForceIntraFrame(true);
    const std::size_t cw = width / 2, ch = height / 2;
    // OpenH264 is fed I420, so the interleaved U0 V0 U1 V1 bytes are split into two planes. A
    // 1920-byte chroma row yields 960 bytes for each.
    u_.resize(cw * ch);
    v_.resize(cw * ch);
    for (std::size_t row = 0; row < ch; ++row) {
        const std::uint8_t* src = uv.data() + row * width;
        std::uint8_t* up = u_.data() + row * cw;
        std::uint8_t* vp = v_.data() + row * cw;
        for (std::size_t i = 0; i < cw; ++i) {
            up[i] = src[2 * i];
            vp[i] = src[2 * i + 1];
        }
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = int(cw);
    pic.pData[0] = const_cast<unsigned char*>(y.data());
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = static_cast<long long>(timestamp_ms);
    SFrameBSInfo info{};
    if (int rc = enc->EncodeFrame(&pic, &info); rc != cmResultSuccess)
        rdp::fail(RdpError::Encoding, "H264 NV12 encode failed: {}", rc);
    Bytes frame;
    // A negative size would become a huge reservation once cast to size_t.
    frame.reserve(std::size_t(std::max(info.iFrameSizeInBytes, 0)));
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t size = 0;
        // A layer's NAL units lie back to back in its buffer, so their summed lengths give the
        // bytes to copy: 20, 8 and 5,000 make 5,028.
        for (int n = 0; n < layer.iNalCount; ++n) size += std::size_t(layer.pNalLengthInByte[n]);
        frame.insert(frame.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    // There is one slot, so each software frame has to be taken before the next picture is
    // submitted.
    pending_output = std::move(frame);
    ++in_flight;
}

std::optional<Bytes> OutputEncoder::take_output(std::chrono::milliseconds wait) {
    // With nothing submitted there is nothing to wait for. A hardware wait that times out also
    // returns nothing, but leaves the count as it was, so the frame is still owed.
    if (in_flight == 0) return std::nullopt;
    std::optional<Bytes> out;
    if (backend == OutputBackend::Hardware) {
        auto got = hardware_->take_output(wait);
        if (auto* error = std::get_if<std::string>(&got))
            rdp::fail(RdpError::Encoding, "hardware H264 output failed: {}", *error);
        if (auto* bytes = std::get_if<Bytes>(&got)) out = std::move(*bytes);
    } else {
        out = std::move(pending_output);
        // Moving from an optional leaves it engaged with an emptied value; without the reset a
        // later call would see a frame of no bytes.
        pending_output.reset();
    }
    if (!out) return std::nullopt;
    if (out->empty()) rdp::fail(RdpError::Encoding, "H264 encoder produced no output");
    --in_flight;
    return out;
}

}  // namespace velmora::encode
