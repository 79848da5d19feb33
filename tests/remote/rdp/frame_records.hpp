// Reading the frame stream as the viewer does: the stamp, the patch records,
// the NAL units of H.264 records, and the pictures decoded with OpenH264.
#pragma once

#include <wels/codec_api.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::frames {

// One patch of the frame stream: kind, rectangle and payload size stand ahead of the payload on
// the wire. The payload is a copy, so a record outlives the bytes it was parsed from.
struct Record {
    std::uint8_t kind = 0;
    Rect rect;
    Bytes payload;
};

struct Message {
    std::uint64_t stamp = 0;
    std::vector<Record> records;
};

// Reads the 8-byte stamp, then records until the input is used up. A message of exactly 8 bytes
// gives a stamp and no records; a shorter one throws.
inline Message parse(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 8) throw std::runtime_error("frame message shorter than its stamp");
    Message m;
    // Little-endian: bytes 01 02 followed by six zeros give 0x0201. The cast comes before the
    // shift because an int cannot be shifted by up to 56 bits.
    for (int i = 0; i < 8; ++i) m.stamp |= std::uint64_t(bytes[std::size_t(i)]) << (8 * i);
    ReadCursor r(ByteView(bytes).subspan(8));
    while (r.remaining() > 0) {
        Record rec;
        rec.kind = r.read_u8();
        // Declarators are evaluated left to right, so the order x, y, w, h here is the wire order.
        const std::uint16_t x = r.read_u16_le(), y = r.read_u16_le(), w = r.read_u16_le(), h = r.read_u16_le();
        rec.rect = Rect::from_size(x, y, w, h);
        ByteView p = r.read_slice(r.read_u32_le());
        rec.payload.assign(p.begin(), p.end());
        m.records.push_back(std::move(rec));
    }
    return m;
}

// nal_unit_type of every unit of an Annex-B stream, in order.
inline std::vector<int> nal_types(const Bytes& annexb) {
    std::vector<int> out;
    // A four-byte start code is found at its second zero: in 00 00 00 01 65 the match is at i = 1
    // and 0x65 & 0x1F gives 5. A start code with no byte after it is not counted.
    for (std::size_t i = 0; i + 3 < annexb.size(); ++i) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
            out.push_back(annexb[i + 3] & 0x1F);
            i += 3;
        }
    }
    return out;
}

inline bool is_key_frame(const Bytes& annexb) {
    auto t = nal_types(annexb);
    return std::find(t.begin(), t.end(), 5) != t.end();
}

// OpenH264's decoder; each picture as RGBA (BT.601 limited range).
class H264Pictures {
public:
    H264Pictures() {
        if (WelsCreateDecoder(&dec_) != 0 || !dec_) throw std::runtime_error("no OpenH264 decoder");
        SDecodingParam p{};
        p.eEcActiveIdc = ERROR_CON_DISABLE;
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        dec_->Initialize(&p);
    }
    ~H264Pictures() {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
    }
    // The destructor destroys dec_, so a copy would destroy the same decoder twice.
    H264Pictures(const H264Pictures&) = delete;
    H264Pictures& operator=(const H264Pictures&) = delete;

    struct Picture {
        int width = 0, height = 0;
        Bytes rgba;
    };
    // Empty when the decoder reports an error and also when it has no picture ready, so a caller
    // cannot tell the two apart. The planes belong to the decoder, hence the conversion into an
    // own buffer before returning.
    std::optional<Picture> decode(const Bytes& annexb) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        if (dec_->DecodeFrameNoDelay(annexb.data(), int(annexb.size()), planes, &info) != 0) return std::nullopt;
        if (info.iBufferStatus != 1) return std::nullopt;
        const auto& s = info.UsrData.sSystemBuffer;
        Picture pic{s.iWidth, s.iHeight, Bytes(std::size_t(s.iWidth) * s.iHeight * 4)};
        for (int y = 0; y < s.iHeight; ++y)
            for (int x = 0; x < s.iWidth; ++x) {
                const double Y = planes[0][y * s.iStride[0] + x] - 16.0;
                // Chroma has half the resolution both ways: pixel (5, 3) uses sample (2, 1). Both
                // chroma planes share iStride[1].
                const double U = planes[1][(y / 2) * s.iStride[1] + x / 2] - 128.0;
                const double V = planes[2][(y / 2) * s.iStride[1] + x / 2] - 128.0;
                // Adding 0.5 before the truncating cast rounds to nearest. Luma 235 with neutral
                // chroma gives 254.916, then 255.416, which is clamped to 255.
                auto clamp = [](double v) { return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
                std::uint8_t* o = pic.rgba.data() + (std::size_t(y) * s.iWidth + x) * 4;
                o[0] = clamp(1.164 * Y + 1.596 * V);
                o[1] = clamp(1.164 * Y - 0.392 * U - 0.813 * V);
                o[2] = clamp(1.164 * Y + 2.017 * U);
                o[3] = 255;
            }
        return pic;
    }

private:
    ISVCDecoder* dec_ = nullptr;
};

}  // namespace velmora::rdp::frames
