// Framebuffer rates. NV12: a full 1920x1080 RGBA frame converted by
// Nv12Image::blit_rgba, beside memcpy of the same RGBA bytes (the anchor).
// JPEG patches: a 512x512 screen-like patch at quality 75 through
// encode_rgba_patches, Mpixel/s; the picture is written as a PPM to the file
// named by VELMORA_BENCH_PATCH (if set) so that tjbench compresses the same
// image with the same quality and subsampling (bench/gdi_patch_beside_tjbench.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "protocol/rdp/gdi/framebuffer.hpp"

namespace {

using namespace velmora::rdp;

// Window-like content: a title bar, flat panels, text strokes, a gradient.
Bytes screen(std::size_t w, std::size_t h) {
    std::mt19937 rng(7);
    Bytes px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            std::uint32_t v = 0xF0F0F0;
            if (y % 300 < 24) v = 0x2050A0;
            else if (y % 14 < 9 && (x * 7 + y * 3) % 11 < 4) v = 0x202020;
            else if (x % 640 > 480) v = std::uint32_t(((x * 3) & 0xFF) | (((y * 5) & 0xFF) << 8));
            if (x % 400 > 300 && y % 200 > 150) v = rng();
            p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8), p[2] = std::uint8_t(v >> 16), p[3] = 255;
        }
    return px;
}

void BM_nv12_blit_rgba_1080p(benchmark::State& state) {
    static const Bytes frame = screen(1920, 1080);
    Nv12Image img(1920, 1080);
    for (auto _ : state) {
        img.blit_rgba(Rect{0, 0, 1920, 1080}, frame, 1920 * 4, 0, 0);
        benchmark::DoNotOptimize(img.luma.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_nv12_blit_rgba_1080p)->Unit(benchmark::kMillisecond);

void BM_memcpy_rgba_1080p(benchmark::State& state) {
    static const Bytes frame = screen(1920, 1080);
    Bytes out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_memcpy_rgba_1080p)->Unit(benchmark::kMillisecond);

void BM_jpeg_patch_512_q75(benchmark::State& state) {
    static const Bytes patch = screen(512, 512);
    if (const char* path = std::getenv("VELMORA_BENCH_PATCH")) {
        if (FILE* f = std::fopen(path, "wb")) {
            std::fprintf(f, "P6\n512 512\n255\n");
            for (std::size_t i = 0; i < patch.size(); i += 4) std::fwrite(patch.data() + i, 1, 3, f);
            std::fclose(f);
        }
    }
    const std::vector<std::pair<Rect, Bytes>> list{{Rect{0, 0, 512, 512}, patch}};
    for (auto _ : state) benchmark::DoNotOptimize(encode_rgba_patches(list, 75));
    state.counters["Mpixel/s"] = benchmark::Counter(512.0 * 512.0 * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_jpeg_patch_512_q75)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
