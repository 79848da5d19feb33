#include "protocol/rdp/codec/avc.hpp"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>

namespace velmora::rdp {

namespace avc {

namespace {

void write_u16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void write_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint8_t clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

Avc420Stream parse_avc420_cursor(ReadCursor& reader, std::size_t limit) {
    if (reader.remaining() < limit)
        fail(RdpError::Protocol, "AVC420 length out of bounds: limit {} remaining {}", limit, reader.remaining());
    ReadCursor r = reader.sub_cursor(limit);
    const std::uint32_t count = r.read_u32_le();
    // Each region takes 10 bytes with its quality values: a count the data
    // cannot hold fails before anything is reserved.
    r.ensure(std::size_t(count) * 8);
    Avc420Stream s;
    s.regions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t left = r.read_u16_le(), top = r.read_u16_le(), right = r.read_u16_le(),
                            bottom = r.read_u16_le();
        s.regions.push_back(Rect::create(left, top, right, bottom));
    }
    r.skip(std::size_t(count) * 2);
    s.bitstream = r.rest();
    return s;
}

Avc444Stream parse_avc444(ByteView data) {
    ReadCursor r(data);
    const std::uint32_t info = r.read_u32_le();
    const std::uint32_t size = info & 0x3FFFFFFF;
    Avc444Stream s;
    s.lc = std::uint8_t(info >> 30);
    if (s.lc == 3) fail(RdpError::Protocol, "AVC444 invalid LC: {}", s.lc);
    if (s.lc == 0) {
        if (r.remaining() < size) fail(RdpError::Protocol, "AVC444 primary stream length out of bounds: {}", size);
        s.first = parse_avc420_cursor(r, size);
        s.second = parse_avc420_cursor(r, r.remaining());
    } else {
        s.first = parse_avc420_cursor(r, r.remaining());
    }
    return s;
}

bool is_annex_b(ByteView d) noexcept {
    if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return true;
    return d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
}

void write_stream_segment(Bytes& out, const Avc420Stream* s) {
    if (!s) {
        out.insert(out.end(), 6, 0);
        return;
    }
    if (!is_annex_b(s->bitstream))
        fail(RdpError::Encoding, "AVC420 bitstream is not Annex-B: length {}", s->bitstream.size());
    if (s->regions.size() > 65535) fail(RdpError::Protocol, "AVC region count out of range: {}", s->regions.size());
    if (s->bitstream.size() > 0xFFFFFFFFull) fail(RdpError::Protocol, "AVC bitstream too long: {}", s->bitstream.size());
    write_u16(out, std::uint16_t(s->regions.size()));
    for (const Rect& r : s->regions) {
        write_u16(out, r.left);
        write_u16(out, r.top);
        write_u16(out, r.width());
        write_u16(out, r.height());
    }
    write_u32(out, std::uint32_t(s->bitstream.size()));
    out.insert(out.end(), s->bitstream.begin(), s->bitstream.end());
}

Bytes pack_avc444_passthrough(bool v2, ByteView data) {
    const Avc444Stream s = parse_avc444(data);
    Bytes out;
    out.reserve(data.size() + 32);
    out.push_back(v2 ? 3 : 2);
    switch (s.lc) {
    case 0:
        write_stream_segment(out, &s.first);
        write_stream_segment(out, &*s.second);
        break;
    case 1:
        write_stream_segment(out, &s.first);
        write_stream_segment(out, nullptr);
        break;
    default:
        write_stream_segment(out, nullptr);
        write_stream_segment(out, &s.first);
        break;
    }
    return out;
}

void yuv_to_rgba(int y, int u, int v, std::uint8_t* out) noexcept {
    const int c = 298 * y - 4640, d = u - 128, e = v - 128;
    out[0] = clamp8((c + 409 * e) >> 8);
    out[1] = clamp8((c - 100 * d - 208 * e) >> 8);
    out[2] = clamp8((c + 516 * d) >> 8);
    out[3] = 255;
}

}  // namespace avc

AvcDecoder::AvcDecoder() {
    if (long rc = WelsCreateDecoder(&decoder_); rc != 0 || !decoder_)
        fail(RdpError::Encoding, "failed to create H264 decoder: {}", rc);
    SDecodingParam param{};
    if (long rc = decoder_->Initialize(&param); rc != 0) {
        WelsDestroyDecoder(decoder_);
        fail(RdpError::Encoding, "failed to create H264 decoder: {}", rc);
    }
    int concealment = ERROR_CON_FRAME_COPY;
    if (long rc = decoder_->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0) {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
        fail(RdpError::Encoding, "failed to enable H264 error concealment: {}", rc);
    }
}

AvcDecoder::~AvcDecoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
}

bool AvcDecoder::blit(ByteView data, std::uint8_t* dest, std::size_t stride, std::uint32_t width, std::uint32_t height,
                      const std::vector<Rect>& regions) {
    if (!avc::is_annex_b(data)) fail(RdpError::Encoding, "AVC420 bitstream is not Annex-B: length {}", data.size());
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    DECODING_STATE state = decoder_->DecodeFrame2(data.data(), int(std::min<std::size_t>(data.size(), INT32_MAX)),
                                                  planes, &info);
    if (info.iBufferStatus != 1 && (state == dsErrorFree || state == dsNoParamSets)) {
        std::memset(&info, 0, sizeof info);
        decoder_->DecodeFrame2(nullptr, 0, planes, &info);
    }
    if (info.iBufferStatus != 1 || (state != dsErrorFree && state != dsNoParamSets)) {
        if (info.iBufferStatus != 1) {
            std::memset(&info, 0, sizeof info);
            decoder_->FlushFrame(planes, &info);
        }
    }
    if (info.iBufferStatus != 1) return false;
    const auto& sb = info.UsrData.sSystemBuffer;
    const int pw = sb.iWidth, ph = sb.iHeight, ys = sb.iStride[0], uvs = sb.iStride[1];
    if (sb.iFormat != videoFormatI420 || pw <= 0 || ph <= 0 || ys < pw || uvs < (pw + 1) / 2 || !planes[0] ||
        !planes[1] || !planes[2])
        return false;
    bool wrote = false;
    for (const Rect& region : regions) {
        const std::uint32_t right = std::min({std::uint32_t(region.right), std::uint32_t(pw), width});
        const std::uint32_t bottom = std::min({std::uint32_t(region.bottom), std::uint32_t(ph), height});
        if (region.left >= right || region.top >= bottom) continue;
        wrote = true;
        for (std::uint32_t y = region.top; y < bottom; ++y) {
            const std::uint8_t* yp = planes[0] + std::size_t(y) * ys;
            const std::uint8_t* up = planes[1] + std::size_t(y / 2) * uvs;
            const std::uint8_t* vp = planes[2] + std::size_t(y / 2) * uvs;
            std::uint8_t* out = dest + std::size_t(y) * stride;
            for (std::uint32_t x = region.left; x < right; ++x)
                avc::yuv_to_rgba(yp[x], up[x / 2], vp[x / 2], out + std::size_t(x) * 4);
        }
    }
    return wrote;
}

}  // namespace velmora::rdp
