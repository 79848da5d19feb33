#include "protocol/rdp/codec/planar.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::planar {
namespace {

constexpr std::uint8_t kSubsampling = 0x08;
constexpr std::uint8_t kRle = 0x10;
constexpr std::uint8_t kNoAlpha = 0x20;

std::uint8_t clamp255(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

std::size_t decompress_plane_rle(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane) {
    if (width == 0) return 0;
    std::size_t pos = 0;
    auto next = [&]() -> std::uint8_t {
        if (pos >= data.size()) fail(RdpError::Underrun, "planar RLE data exhausted");
        return data[pos++];
    };
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = plane + y * width;
        const std::uint8_t* above = y > 0 ? row - width : nullptr;
        std::size_t x = 0;
        int last = 0;  // last raw value on scanline 0, last delta after it
        while (x < width) {
            const std::uint8_t control = next();
            std::size_t raw = control >> 4;
            std::size_t run = control & 0x0F;
            if (run == 1) {
                run = 16 + raw;
                raw = 0;
            } else if (run == 2) {
                run = 32 + raw;
                raw = 0;
            }
            if (raw + run > width - x) fail(RdpError::Protocol, "planar RLE scanline overflow");
            for (std::size_t i = 0; i < raw; ++i, ++x) {
                const std::uint8_t d = next();
                if (!above) {
                    last = d;
                    row[x] = d;
                } else {
                    last = (d >> 1) ^ -(d & 1);
                    row[x] = std::uint8_t(above[x] + last);
                }
            }
            for (std::size_t i = 0; i < run; ++i, ++x)
                row[x] = above ? std::uint8_t(above[x] + last) : std::uint8_t(last);
        }
    }
    return pos;
}

Bytes expand_chroma(ByteView sub, std::size_t width, std::size_t height, std::size_t sub_width) {
    Bytes out(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* s = sub.data() + (y / 2) * sub_width;
        std::uint8_t* o = out.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) o[x] = s[x / 2];
    }
    return out;
}

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha) {
    if (data.empty()) fail(RdpError::Underrun, "planar data is empty");
    if (width == 0 || height == 0) fail(RdpError::Protocol, "planar bitmap size is zero");
    const std::uint8_t header = data[0];
    const int level = header & 0x07;
    const bool subsampled = header & kSubsampling;
    const bool no_alpha = header & kNoAlpha;
    if (subsampled && level == 0) fail(RdpError::Protocol, "planar chroma subsampling requires YCoCg");
    check_bitmap_size("planar", width, height);

    const std::size_t w = width, h = height, full = w * h;
    const std::size_t cw = subsampled ? w - w / 2 : w;
    const std::size_t ch = subsampled ? h - h / 2 : h;
    const std::size_t chroma = cw * ch;

    Bytes alpha(full, 255), p1(full, 0), p2(chroma, 0), p3(chroma, 0);
    ByteView body = data.subspan(1);
    if (header & kRle) {
        std::size_t off = 0;
        if (!no_alpha) off += decompress_plane_rle(body.subspan(off), w, h, alpha.data());
        off += decompress_plane_rle(body.subspan(off), w, h, p1.data());
        off += decompress_plane_rle(body.subspan(off), cw, ch, p2.data());
        decompress_plane_rle(body.subspan(off), cw, ch, p3.data());
    } else {
        const std::size_t need = (no_alpha ? 0 : full) + full + 2 * chroma;
        if (body.size() < need)
            fail(RdpError::Underrun, "planar raw plane data underrun: need {} have {}", need, body.size());
        const std::uint8_t* s = body.data();
        if (!no_alpha) {
            std::memcpy(alpha.data(), s, full);
            s += full;
        }
        std::memcpy(p1.data(), s, full);
        s += full;
        std::memcpy(p2.data(), s, chroma);
        s += chroma;
        std::memcpy(p3.data(), s, chroma);
    }
    if (subsampled) {
        p2 = expand_chroma(p2, w, h, cw);
        p3 = expand_chroma(p3, w, h, cw);
    }

    const bool take_alpha = use_alpha && !no_alpha;
    Bytes out(full * 4);
    std::uint8_t* o = out.data();
    if (level == 0) {
        for (std::size_t i = 0; i < full; ++i, o += 4) {
            o[0] = p1[i];
            o[1] = p2[i];
            o[2] = p3[i];
            o[3] = take_alpha ? alpha[i] : 255;
        }
    } else {
        const int shift = level - 1;
        for (std::size_t i = 0; i < full; ++i, o += 4) {
            const int y = p1[i];
            const int co = std::int8_t(std::uint8_t(p2[i] << shift));
            const int cg = std::int8_t(std::uint8_t(p3[i] << shift));
            o[0] = clamp255(y + co - cg);
            o[1] = clamp255(y + cg);
            o[2] = clamp255(y - co - cg);
            o[3] = take_alpha ? alpha[i] : 255;
        }
    }
    return out;
}

}  // namespace velmora::rdp::planar
