// H.264 in both directions on a 1920-wide moving-window desktop.
// AVC420 decoding into a graphics surface (decode, conversion to RGBA, NV12
// mirror) beside OpenH264's decoder called directly on the same stream (the
// anchor); the frame-stream encoder on NV12 frames beside OpenH264's encoder
// called directly with the same settings and I420 frames (the anchor).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <chrono>
#include <map>

#include "encode/output_encoder.hpp"
#include "protocol/rdp/codec/avc.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace {

using namespace velmora::rdp;
using velmora::encode::OutputEncoder;

constexpr int kFrames = 30;
constexpr std::uint32_t kBitrate = 8000000;

// A desktop: a gradient background, a text-like striped panel and a window
// that moves a few pixels a frame.
Nv12Image desktop_frame(int w, int h, int frame) {
    Bytes rgba(std::size_t(w) * h * 4);
    const int wx = 200 + frame * 6, wy = 150 + frame * 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t(y) * w + x) * 4;
            const bool window = x >= wx && x < wx + 800 && y >= wy && y < wy + 500;
            const bool text = window && y > wy + 40 && (y / 3) % 4 == 0 && ((x * 7 + y) / 5) % 3 != 0;
            p[0] = window ? (text ? 20 : 240) : std::uint8_t(40 + x / 16);
            p[1] = window ? (text ? 20 : 240) : std::uint8_t(60 + y / 12);
            p[2] = window ? (text ? 30 : 245) : 120;
            p[3] = 255;
        }
    Nv12Image img{std::uint16_t(w), std::uint16_t(h)};
    img.blit_rgba(Rect{0, 0, std::uint16_t(w), std::uint16_t(h)}, rgba, std::size_t(w) * 4, 0, 0);
    return img;
}

const std::vector<Nv12Image>& frames(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<Nv12Image>> cache;
    auto& v = cache[{w, h}];
    if (v.empty())
        for (int i = 0; i < kFrames; ++i) v.push_back(desktop_frame(w, h, i));
    return v;
}

// The H.264 stream of the 1080-line desktop, one access unit a frame.
const std::vector<Bytes>& stream_1080() {
    static const std::vector<Bytes> s = [] {
        std::vector<Bytes> out;
        auto enc = OutputEncoder::with_bitrate(1920, 1080, kBitrate);
        for (int i = 0; i < kFrames; ++i) {
            const auto& f = frames(1920, 1080)[std::size_t(i)];
            enc->submit_nv12(f.luma, f.chroma, std::uint64_t(i) * 16);
            out.push_back(*enc->take_output(std::chrono::milliseconds(0)));
        }
        return out;
    }();
    return s;
}

// RFX_AVC420_BITMAP_STREAM with one region over the whole picture.
Bytes avc420_stream(const Bytes& h264) {
    Bytes s = {1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 22, 100};
    s.insert(s.end(), h264.begin(), h264.end());
    return s;
}

void BM_Avc420IntoSurface(benchmark::State& state) {
    std::vector<Bytes> wrapped;
    for (const auto& au : stream_1080()) wrapped.push_back(avc420_stream(au));
    for (auto _ : state) {
        GfxSurfaces surfaces;
        surfaces.create(1, 1920, 1080, 0x20);
        for (const auto& w : wrapped)
            surfaces.surface_command({1, gfx::CODEC_AVC420, false, Rect{}, w});
        benchmark::DoNotOptimize(surfaces.surfaces.at(1).pixels.data());
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Avc420IntoSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264DecodeDirect(benchmark::State& state) {
    const auto& aus = stream_1080();
    for (auto _ : state) {
        ISVCDecoder* dec = nullptr;
        WelsCreateDecoder(&dec);
        SDecodingParam param{};
        dec->Initialize(&param);
        for (const auto& au : aus) {
            unsigned char* planes[3] = {};
            SBufferInfo info{};
            dec->DecodeFrame2(au.data(), int(au.size()), planes, &info);
            if (info.iBufferStatus != 1) dec->DecodeFrame2(nullptr, 0, planes, &info);
            benchmark::DoNotOptimize(planes[0]);
        }
        dec->Uninitialize();
        WelsDestroyDecoder(dec);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenH264DecodeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputEncoder(benchmark::State& state) {
    const auto& fs = frames(1920, 1088);
    std::uint64_t ts = 0;
    for (auto _ : state) {
        auto enc = OutputEncoder::with_bitrate(1920, 1088, kBitrate);
        for (const auto& f : fs) {
            enc->submit_nv12(f.luma, f.chroma, ts += 16);
            benchmark::DoNotOptimize(enc->take_output(std::chrono::milliseconds(0)));
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutputEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same encoder settings, fed I420 planes split beforehand.
void BM_OpenH264EncodeDirect(benchmark::State& state) {
    struct I420 {
        Bytes y, u, v;
    };
    std::vector<I420> planes;
    for (const auto& f : frames(1920, 1088)) {
        I420 p{f.luma, Bytes(960 * 544), Bytes(960 * 544)};
        for (std::size_t i = 0; i < p.u.size(); ++i) {
            p.u[i] = f.chroma[i * 2];
            p.v[i] = f.chroma[i * 2 + 1];
        }
        planes.push_back(std::move(p));
    }
    long long ts = 0;
    for (auto _ : state) {
        auto enc = velmora::encode::avc::create_software_encoder(1920, 1088, kBitrate);
        for (auto& p : planes) {
            SSourcePicture pic{};
            pic.iColorFormat = videoFormatI420;
            pic.iPicWidth = 1920;
            pic.iPicHeight = 1088;
            pic.iStride[0] = 1920;
            pic.iStride[1] = pic.iStride[2] = 960;
            pic.pData[0] = p.y.data();
            pic.pData[1] = p.u.data();
            pic.pData[2] = p.v.data();
            pic.uiTimeStamp = ts += 16;
            SFrameBSInfo info{};
            enc->encoder->EncodeFrame(&pic, &info);
            benchmark::DoNotOptimize(info.iFrameSizeInBytes);
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenH264EncodeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
