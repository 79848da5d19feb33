// H.264 in both directions on a 1920-wide moving-window desktop. The
// *BesideDirect benchmarks alternate ours and the anchor pass by pass and
// report medians: on a shared machine that is the figure to quote.
// AVC420 decoding into a graphics surface (decode, conversion to RGBA, NV12
// mirror) beside OpenH264's decoder called directly on the same stream (the
// anchor); the frame-stream encoder on NV12 frames beside OpenH264's encoder
// called directly with the same settings and I420 frames (the anchor).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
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

// RFX_AVC420_BITMAP_STREAM with the given regions.
Bytes avc420_stream(const Bytes& h264, const std::vector<Rect>& regions) {
    Bytes s;
    auto u16 = [&](std::uint32_t v) {
        s.push_back(std::uint8_t(v));
        s.push_back(std::uint8_t(v >> 8));
    };
    u16(std::uint32_t(regions.size()));
    u16(0);
    for (const Rect& r : regions) {
        u16(r.left);
        u16(r.top);
        u16(r.right);
        u16(r.bottom);
    }
    for (std::size_t i = 0; i < regions.size(); ++i) {
        s.push_back(22);
        s.push_back(100);
    }
    s.insert(s.end(), h264.begin(), h264.end());
    return s;
}

// What a server tracking damage sends for frame i of the desktop: the whole
// screen first, then the window's old and new place (one rectangle around
// both, as the window moves a few pixels a frame).
std::vector<Rect> damage(int frame) {
    if (frame == 0) return {Rect{0, 0, 1920, 1080}};
    const int x0 = 200 + (frame - 1) * 6, y0 = 150 + (frame - 1) * 3;
    return {Rect{std::uint16_t(x0), std::uint16_t(y0), std::uint16_t(x0 + 6 + 800), std::uint16_t(y0 + 3 + 500)}};
}

// The whole stream into a surface: a new one each pass, or with `running`
// one kept from pass to pass as in a session (each pass starts at the
// stream's key frame).
void avc420_pass(const std::vector<Bytes>& wrapped, bool running = false) {
    static GfxSurfaces kept;
    GfxSurfaces fresh;
    GfxSurfaces& surfaces = running ? kept : fresh;
    if (!surfaces.surfaces.count(1)) surfaces.create(1, 1920, 1080, 0x20);
    for (const auto& w : wrapped) surfaces.surface_command({1, gfx::CODEC_AVC420, false, Rect{}, w});
    benchmark::DoNotOptimize(surfaces.surfaces.at(1).pixels.data());
}

// The whole stream through a new OpenH264 decoder, or with `running` one
// kept from pass to pass.
void direct_decode_pass(const std::vector<Bytes>& aus, bool running = false) {
    static ISVCDecoder* kept = nullptr;
    ISVCDecoder* dec = running ? kept : nullptr;
    if (!dec) {
        WelsCreateDecoder(&dec);
        SDecodingParam param{};
        dec->Initialize(&param);
    }
    for (const auto& au : aus) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        dec->DecodeFrame2(au.data(), int(au.size()), planes, &info);
        if (info.iBufferStatus != 1) dec->DecodeFrame2(nullptr, 0, planes, &info);
        benchmark::DoNotOptimize(planes[0]);
    }
    if (running) {
        kept = dec;
        return;
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
}

// One region over the whole picture on every frame (the most the client
// must convert), or the damaged rectangles a server sends.
const std::vector<Bytes>& wrapped_1080(bool damaged = false) {
    static const auto make = [](bool d) {
        std::vector<Bytes> out;
        for (const auto& au : stream_1080())
            out.push_back(avc420_stream(au, d ? damage(int(out.size())) : std::vector<Rect>{Rect{0, 0, 1920, 1080}}));
        return out;
    };
    static const std::vector<Bytes> whole = make(false), regions = make(true);
    return damaged ? regions : whole;
}

void BM_Avc420IntoSurface(benchmark::State& state) {
    for (auto _ : state) avc420_pass(wrapped_1080());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Avc420IntoSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264DecodeDirect(benchmark::State& state) {
    for (auto _ : state) direct_decode_pass(stream_1080());
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenH264DecodeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours and the anchor alternating pass by pass, so that both see the same
// machine load; counters are medians over the pairs.
template <typename Ours, typename Anchor>
void paired(benchmark::State& state, Ours ours, Anchor anchor) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours_fps, anchor_fps, ratio;
    auto fps = [](auto&& pass) {
        const auto t0 = Clock::now();
        pass();
        return kFrames / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        const bool anchor_first = ours_fps.size() % 2 == 0;
        const double a1 = anchor_first ? fps(anchor) : 0;
        const double o = fps(ours);
        const double a = anchor_first ? a1 : fps(anchor);
        ours_fps.push_back(o);
        anchor_fps.push_back(a);
        ratio.push_back(o / a);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["ours_fps"] = median(ours_fps);
    state.counters["anchor_fps"] = median(anchor_fps);
    state.counters["ratio"] = median(ratio);
}

// First argument 0: one region over the whole picture, 1: the regions a
// server sends. Second 0: a new surface and decoder (and on the anchor's
// side a new decoder) each pass of 30 frames, so each pass also pays for
// setting up; 1: both kept from pass to pass, as in a running session.
void BM_Avc420BesideDirect(benchmark::State& state) {
    const bool damaged = state.range(0) == 1, running = state.range(1) == 1;
    paired(state, [&] { avc420_pass(wrapped_1080(damaged), running); },
           [&] { direct_decode_pass(stream_1080(), running); });
}
BENCHMARK(BM_Avc420BesideDirect)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// The conversion alone (RGBA and the NV12 mirror) of one decoded 1080-line
// picture into a surface-sized destination: on the codec pool as the
// decoder does it (0), or on the calling thread in 32-row calls (1); 2 and 3
// the same with a memo of the destination, so that after the first pass the
// picture is found unchanged (the cost of the comparison alone).
void BM_Avc420Conversion(benchmark::State& state) {
    struct Planes {
        Bytes y, u, v;
        DecodedI420 view;
    };
    static const Planes planes = [] {
        ISVCDecoder* dec = nullptr;
        WelsCreateDecoder(&dec);
        SDecodingParam param{};
        dec->Initialize(&param);
        Planes p;
        for (const auto& au : stream_1080()) {
            unsigned char* out[3] = {};
            SBufferInfo info{};
            dec->DecodeFrame2(au.data(), int(au.size()), out, &info);
            if (info.iBufferStatus != 1) dec->DecodeFrame2(nullptr, 0, out, &info);
            if (info.iBufferStatus != 1) continue;
            const auto& sb = info.UsrData.sSystemBuffer;
            p.y.assign(out[0], out[0] + std::size_t(sb.iStride[0]) * sb.iHeight);
            p.u.assign(out[1], out[1] + std::size_t(sb.iStride[1]) * (sb.iHeight / 2));
            p.v.assign(out[2], out[2] + std::size_t(sb.iStride[1]) * (sb.iHeight / 2));
            p.view = {nullptr, nullptr, nullptr, std::uint32_t(sb.iWidth), std::uint32_t(sb.iHeight),
                      std::uint32_t(sb.iStride[0]), std::uint32_t(sb.iStride[1])};
        }
        dec->Uninitialize();
        WelsDestroyDecoder(dec);
        p.view.y = p.y.data();
        p.view.u = p.u.data();
        p.view.v = p.v.data();
        return p;
    }();
    const bool one_thread = state.range(0) % 2 == 1;
    AvcOutputMemo memo;
    AvcOutputMemo* kept = state.range(0) >= 2 ? &memo : nullptr;
    Bytes dest(std::size_t(1920) * 4 * 1088, 0xFF);
    Nv12Image mirror{1920, 1088};
    std::vector<std::vector<Rect>> calls;
    for (std::uint16_t top = 0; top < 1080; top = std::uint16_t(top + (one_thread ? 32 : 1080)))
        calls.push_back({Rect{0, top, 1920, std::uint16_t(std::min(1080, top + (one_thread ? 32 : 1080)))}});
    for (auto _ : state)
        for (const auto& regions : calls) avc::write_i420(planes.view, dest.data(), 1920 * 4, 1920, 1088, regions, &mirror, kept);
    benchmark::DoNotOptimize(dest.data());
}
BENCHMARK(BM_Avc420Conversion)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

void output_encoder_pass() {
    static std::uint64_t ts = 0;
    auto enc = OutputEncoder::with_bitrate(1920, 1088, kBitrate);
    for (const auto& f : frames(1920, 1088)) {
        enc->submit_nv12(f.luma, f.chroma, ts += 16);
        benchmark::DoNotOptimize(enc->take_output(std::chrono::milliseconds(0)));
    }
}

// The same encoder settings, fed I420 planes split beforehand.
struct I420 {
    Bytes y, u, v;
};

const std::vector<I420>& i420_frames() {
    static const std::vector<I420> planes = [] {
        std::vector<I420> out;
        for (const auto& f : frames(1920, 1088)) {
            I420 p{Bytes(f.luma.begin(), f.luma.end()), Bytes(960 * 544), Bytes(960 * 544)};
            for (std::size_t i = 0; i < p.u.size(); ++i) {
                p.u[i] = f.chroma[i * 2];
                p.v[i] = f.chroma[i * 2 + 1];
            }
            out.push_back(std::move(p));
        }
        return out;
    }();
    return planes;
}

void direct_encode_pass() {
    static long long ts = 0;
    auto enc = velmora::encode::avc::create_software_encoder(1920, 1088, kBitrate);
    for (const auto& p : i420_frames()) {
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = 1920;
        pic.iPicHeight = 1088;
        pic.iStride[0] = 1920;
        pic.iStride[1] = pic.iStride[2] = 960;
        pic.pData[0] = const_cast<std::uint8_t*>(p.y.data());
        pic.pData[1] = const_cast<std::uint8_t*>(p.u.data());
        pic.pData[2] = const_cast<std::uint8_t*>(p.v.data());
        pic.uiTimeStamp = ts += 16;
        SFrameBSInfo info{};
        enc->encoder->EncodeFrame(&pic, &info);
        benchmark::DoNotOptimize(info.iFrameSizeInBytes);
    }
}

void BM_OutputEncoder(benchmark::State& state) {
    for (auto _ : state) output_encoder_pass();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OutputEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264EncodeDirect(benchmark::State& state) {
    for (auto _ : state) direct_encode_pass();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenH264EncodeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputEncoderBesideDirect(benchmark::State& state) {
    paired(state, [] { output_encoder_pass(); }, [] { direct_encode_pass(); });
}
BENCHMARK(BM_OutputEncoderBesideDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
