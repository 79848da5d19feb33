// H.264 streams of the graphics pipeline: AVC420 bitmap streams decoded with
// OpenH264 into surface pixels, AVC444 streams repacked unchanged for the
// viewer, and the stream segments both are written in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/rdp/codec/picture_memory.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

class ISVCDecoder;

namespace velmora::rdp {

class Nv12Image;

// What a destination still holds of the last pictures converted into it, in
// units of sixteen by two pixels (x a multiple of 16, y even) inside the
// picture: a marked unit's pixels and mirror are the conversion of the
// samples kept for it, so a unit whose samples come again unchanged is left
// as it is.
class AvcOutputMemo {
public:
    // Something else wrote to the destination: nothing is kept.
    void forget() noexcept { forgotten_ = true; }

    // For the conversion: a picture of pw x ph is about to be written; nothing
    // is kept (and false returned) when the destination, its size, the mirror
    // or the picture size changed, or after forget().
    bool begin(const std::uint8_t* dest, std::size_t stride, std::uint32_t width, std::uint32_t height,
               const Nv12Image* mirror, std::uint32_t pw, std::uint32_t ph);
    std::uint32_t pw = 0, ph = 0, units_per_row = 0;
    PictureBytes y, u, v;  // the samples: pw x ph, (pw / 2) x (ph / 2)
    Bytes units;           // units_per_row x (ph / 2), 1 where marked

private:
    const std::uint8_t* dest_ = nullptr;
    std::size_t stride_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    const Nv12Image* mirror_ = nullptr;
    bool forgotten_ = true;
};

struct Avc420Stream {
    std::vector<Rect> regions;
    ByteView bitstream;  // a view of the input
};

struct Avc444Stream {
    std::uint8_t lc = 0;  // 0 both views, 1 main only, 2 auxiliary only
    Avc420Stream first;
    std::optional<Avc420Stream> second;
};

// A decoded picture's planes, not owned: U and V have ceil(height / 2) rows.
struct DecodedI420 {
    const std::uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    std::uint32_t width = 0, height = 0, y_stride = 0, uv_stride = 0;
};

namespace avc {

// One RFX_AVC420_BITMAP_STREAM of at most `limit` bytes; the reader ends
// exactly `limit` bytes further on.
Avc420Stream parse_avc420_cursor(ReadCursor& reader, std::size_t limit);
Avc444Stream parse_avc444(ByteView data);
// Appends one segment (six zero bytes for an absent stream).
void write_stream_segment(Bytes& out, const Avc420Stream* stream);
Bytes pack_avc444_passthrough(bool v2, ByteView data);
// Starts 00 00 00 01, or 00 00 01 (exactly 00 00 01 for 3 bytes).
bool is_annex_b(ByteView data) noexcept;
// BT.601 limited range to opaque RGBA, as the decoder writes it.
void yuv_to_rgba(int y, int u, int v, std::uint8_t* out) noexcept;
// What AvcDecoder::blit does with a decoded picture: the pixels inside the
// regions (clipped to the picture and the destination) converted with
// yuv_to_rgba, and the mirror refreshed as described there; with `kept`,
// units it marks whose samples are the same again are left alone, and it is
// brought up to date. False when no region met the picture (nothing written).
bool write_i420(const DecodedI420& picture, std::uint8_t* dest, std::size_t stride, std::uint32_t width,
                std::uint32_t height, const std::vector<Rect>& regions, Nv12Image* mirror = nullptr,
                AvcOutputMemo* kept = nullptr);

// Whether `write_i420` keeps and uses a memo on this processor (it needs AVX2;
// without it every unit is converted each time).
bool output_memo_used();

}  // namespace avc

class AvcDecoder {
public:
    AvcDecoder();
    ~AvcDecoder();
    AvcDecoder(const AvcDecoder&) = delete;
    AvcDecoder& operator=(const AvcDecoder&) = delete;

    // Decodes `data` and writes the picture inside `regions` into the
    // destination (stride >= width * 4, stride * height bytes). False when
    // no picture came out or no region met it; undecodable data is no error.
    // When a picture was written and `mirror` (of the destination's size) is
    // set, the mirror is refreshed from the destination over every region
    // clipped to the destination, as Nv12Image::blit_rgba would, mostly
    // from the values the conversion still holds in registers.
    // Pixels whose decoded samples are those this decoder last wrote there
    // (same destination and mirror) already hold their values and are not
    // written again, in blocks of sixteen by two.
    bool blit(ByteView data, std::uint8_t* dest, std::size_t stride, std::uint32_t width, std::uint32_t height,
              const std::vector<Rect>& regions, Nv12Image* mirror = nullptr);
    // Something else wrote to the destination: the next blit writes every
    // pixel of its regions.
    void forget_output() noexcept { kept_.forget(); }

private:
    ISVCDecoder* decoder_ = nullptr;
    AvcOutputMemo kept_;
};

}  // namespace velmora::rdp
