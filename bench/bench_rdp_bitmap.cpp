// Bitmap decoding rates. Interleaved RLE and planar: output MB/s on screen-like
// 64x64 tiles made by the test encoders, beside memcpy of the same output
// bytes (the anchor), into a new bitmap per tile and into a kept buffer. JPEG: 1920x1080 screen-like picture, Mpixel/s; the
// picture is written to the file named by VELMORA_BENCH_JPEG (if set) so that
// tjbench can decode the same image (bench/jpeg_beside_tjbench.sh).
// RemoteFX: a 1920x1080 frame of 510 tiles made by the test encoders, decoded
// on the worker pool beside the same frame on one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "../tests/protocol/rdp/codec_encoders.hpp"
#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/codec/interleaved.hpp"
#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/codec/rfx.hpp"

namespace {

using namespace velmora::rdp;

// Each benchmark gets its input from a function-local static that is built on first use and then
// shared by later benchmarks. Tiles and pictures come from screen_tile, and RemoteFX coefficients
// from rfx_component. The test encoders turn them into wire data, and the timed loops feed that
// data to the decoders. Rates are counted in decoded bytes or pixels, so a decoder and a memcpy of
// the same output size can be compared directly. Fixed seeds make the input the same on every run.
constexpr std::size_t kTile = 64;
// Seeds run from 0 to 63, so 16 tiles get the gradient, 13 get the icon, and 0, 20, 40 and 60 get
// both.
constexpr std::size_t kTiles = 64;

// Window-like content: title bar, flat panels, text strokes, a gradient, icons.
std::vector<std::uint32_t> screen_tile(unsigned seed, std::uint32_t mask) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> px(kTile * kTile);
    // The seed is added to all three bytes: seed 3 gives F3F3F3. From seed 16 the sum carries past
    // 24 bits and the mask drops the excess, so that tile gets 010100, a dark background. With the
    // 16-bit mask the low bits are simply kept; no colour conversion takes place.
    const std::uint32_t bg = (0xF0F0F0u + seed * 0x010101u) & mask;
    for (std::size_t y = 0; y < kTile; ++y)
        for (std::size_t x = 0; x < kTile; ++x) {
            // The tests below run from back to front, and a later match overwrites an earlier one.
            // The gradient and the icon therefore cover text, and the gradient also covers the
            // right end of the title bar.
            std::uint32_t v = bg;
            if (y < 8) v = 0x2050A0 & mask;
            // Text fills the first seven rows of each ten from row 12 on. For seed 0, x 0, y 12,
            // the sum 36 leaves 3 when divided by 11, which is under 4, so the pixel is dark.
            if (y >= 12 && y % 10 < 7 && (x * 7 + y * 3 + seed) % 11 < 4) v = 0x202020 & mask;  // text
            if (seed % 4 == 0 && x > 40) v = std::uint32_t((x * 4) | ((y * 4) << 8)) & mask;       // gradient
            // The icon is 15 by 15 random pixels, the part that compresses worst. The generator is
            // drawn from only here, so the other tiles never use it.
            if (seed % 5 == 0 && x > 20 && x < 36 && y > 20 && y < 36) v = rng() & mask;          // icon
            px[y * kTile + x] = v;
        }
    return px;
}

// The encoded tiles of one colour depth. out_bytes is the decoded size of a single tile, not of
// the set, so callers multiply it by kTiles.
struct RleSet {
    std::vector<Bytes> tiles;
    std::size_t out_bytes = 0;
};

const RleSet& rle_tiles(int bpp) {
    // Indexed directly by bpp, so 24 is the largest depth allowed. The array is static and never
    // moves, which keeps the returned references valid.
    static RleSet sets[25];
    RleSet& s = sets[bpp];
    // An empty set means this depth has not been built yet, so each depth is encoded only once.
    if (s.tiles.empty()) {
        const std::uint32_t mask = bpp == 16 ? 0xFFFF : 0xFFFFFF;
        for (unsigned i = 0; i < kTiles; ++i) {
            test::RleEncoder enc(kTile, bpp, i);
            s.tiles.push_back(enc.encode(screen_tile(i, mask)));
        }
        // 8192 bytes a tile at 16 bits and 12288 otherwise. As with the mask, every depth but 16
        // is handled as three bytes a pixel.
        s.out_bytes = kTile * kTile * (bpp == 16 ? 2 : 3);
    }
    return s;
}

const std::vector<Bytes>& planar_tiles() {
    static const std::vector<Bytes> tiles = [] {
        std::vector<Bytes> out;
        for (unsigned i = 0; i < kTiles; ++i) {
            auto px = screen_tile(i, 0xFFFFFF);
            // Planar data holds each colour channel on its own, so the packed pixels are split
            // first: 2050A0 puts 20, 50 and A0 into planes 0, 1 and 2 at the same index.
            Bytes planes[3];
            for (auto& p : planes) p.resize(kTile * kTile);
            for (std::size_t k = 0; k < px.size(); ++k) {
                planes[0][k] = std::uint8_t(px[k] >> 16);
                planes[1][k] = std::uint8_t(px[k] >> 8);
                planes[2][k] = std::uint8_t(px[k]);
            }
            // With no alpha announced, just the three colour planes follow this byte, one after
            // another in index order.
            Bytes s{0x30};  // RLE, no alpha
            for (auto& p : planes) {
                Bytes e = test::planar_rle_plane(p.data(), kTile, kTile);
                s.insert(s.end(), e.begin(), e.end());
            }
            out.push_back(std::move(s));
        }
        return out;
    }();
    return tiles;
}

void memcpy_anchor(benchmark::State& state, std::size_t bytes) {
    // One source buffer per tile, so the copy reads through as many separate blocks as the
    // decoders write out, while the destination stays the same.
    std::vector<Bytes> src(kTiles, Bytes(bytes, 0x5A));
    Bytes dst(bytes);
    for (auto _ : state) {
        for (const auto& s : src) {
            std::memcpy(dst.data(), s.data(), bytes);
            // Nothing reads dst afterwards. Letting its pointer escape and then clobbering memory
            // makes the compiler treat each copy as observed; otherwise it could drop them.
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTiles * bytes));
}

void BM_memcpy_anchor_rle16_output(benchmark::State& state) { memcpy_anchor(state, kTile * kTile * 2); }
void BM_memcpy_anchor_rle24_output(benchmark::State& state) { memcpy_anchor(state, kTile * kTile * 3); }
void BM_memcpy_anchor_rgba_output(benchmark::State& state) { memcpy_anchor(state, kTile * kTile * 4); }

void BM_rle_decode(benchmark::State& state) {
    // The depth comes from the Arg given at registration, 16 or 24.
    const int bpp = int(state.range(0));
    const RleSet& s = rle_tiles(bpp);
    for (auto _ : state)
        for (const auto& t : s.tiles) benchmark::DoNotOptimize(interleaved::decompress(t, kTile, kTile, std::uint16_t(bpp)));
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTiles * s.out_bytes));
}

void BM_planar_decode(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& t : planar_tiles()) benchmark::DoNotOptimize(planar::decompress(t, kTile, kTile, false));
    // Four bytes a pixel are counted although the input has three planes, which matches the
    // 16384-byte tiles of the rgba anchor.
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTiles * kTile * kTile * 4));
}

// The same into one output buffer kept across tiles, as the anchor's memcpy
// writes one destination and a caller keeps its bitmap buffer.
void BM_rle_decode_into(benchmark::State& state) {
    const int bpp = int(state.range(0));
    const RleSet& s = rle_tiles(bpp);
    // Declared outside the loop so that the same buffer object is handed to the decoder for every
    // tile.
    Bytes out;
    for (auto _ : state)
        for (const auto& t : s.tiles) {
            interleaved::decompress_into(t, kTile, kTile, std::uint16_t(bpp), out);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTiles * s.out_bytes));
}

void BM_planar_decode_into(benchmark::State& state) {
    const auto& tiles = planar_tiles();
    Bytes out;
    for (auto _ : state)
        for (const auto& t : tiles) {
            planar::decompress_into(t, kTile, kTile, false, out);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTiles * kTile * kTile * 4));
}

const Bytes& frame_jpeg() {
    static const Bytes j = [] {
        const std::size_t w = 1920, h = 1080;
        Bytes rgba(w * h * 4);
        // 1920 is exactly 30 tiles, but 1080 is 16 tiles and 56 rows. The 17th row of tiles is
        // therefore cut off by the check on ty + y, while x needs no such check.
        for (std::size_t ty = 0; ty < h; ty += kTile)
            for (std::size_t tx = 0; tx < w; tx += kTile) {
                // The seed is the tile's column plus its top pixel row. Columns stay under 30 and
                // rows step by 64, so no two tiles share a seed: column 2 of the second row gets
                // 66.
                auto px = screen_tile(unsigned(tx / kTile + ty), 0xFFFFFF);
                for (std::size_t y = 0; y < kTile && ty + y < h; ++y)
                    for (std::size_t x = 0; x < kTile; ++x) {
                        std::uint8_t* o = rgba.data() + ((ty + y) * w + tx + x) * 4;
                        const std::uint32_t v = px[y * kTile + x];
                        o[0] = std::uint8_t(v >> 16); o[1] = std::uint8_t(v >> 8); o[2] = std::uint8_t(v); o[3] = 255;
                    }
            }
        Bytes out = jpeg::encode(rgba, w, h, 85);
        // This runs once, when the picture is first built. If the file can't be opened the picture
        // is still returned and the benchmark goes on.
        if (const char* path = std::getenv("VELMORA_BENCH_JPEG")) {
            if (FILE* f = std::fopen(path, "wb")) {
                std::fwrite(out.data(), 1, out.size(), f);
                std::fclose(f);
            }
        }
        return out;
    }();
    return j;
}

void BM_jpeg_decode_1080p(benchmark::State& state) {
    const Bytes& j = frame_jpeg();
    for (auto _ : state) benchmark::DoNotOptimize(jpeg::decode(j, 1920, 1080));
    // kIsRate divides the total by the measured time. One iteration counts for 2.0736 Mpixel.
    state.counters["Mpixel/s"] = benchmark::Counter(double(state.iterations()) * 1920 * 1080 / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// Wavelet-like coefficients: sparse small high bands, denser low bands.
Bytes rfx_component(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> c(4096, 0);
    for (std::size_t i = 0; i < 4096; ++i) {
        // The first 3072 coefficients are drawn with a chance of one in 6, the next 768 with one
        // in 3, and the last 256 always, because any number modulo 1 is 0. That makes about 1024
        // draws out of 4096.
        const unsigned every = i < 3072 ? 6 : i < 3840 ? 3 : 1;
        // Values run from -10 to 10, and a draw can itself be 0. The cast to int comes before the
        // subtraction because in unsigned arithmetic it would wrap instead of going negative.
        if (rng() % every == 0) c[i] = std::int16_t(int(rng() % 21) - 10);
    }
    return test::rlgr_encode(false, c);
}

const Bytes& rfx_frame() {
    static const Bytes msg = [] {
        WriteCursor w;
        // Writes one block: an 8-byte header, then the payload. The length field includes the
        // header, so a 6-byte payload is written as 14 and an empty one as 8. Payloads are built
        // in cursors of their own because their size must be known first.
        auto block = [&](std::uint16_t type, const Bytes& payload) {
            w.write_u16_le(type);
            w.write_u32_le(std::uint32_t(payload.size() + 8));
            w.write_u8(1);
            w.write_u8(0);
            w.write_slice(payload);
        };
        block(0xCCC4, Bytes{0, 0, 0, 0, 1, 0});
        WriteCursor r;
        r.write_u8(1);
        r.write_u16_le(1);
        for (std::uint16_t v : {0, 0, 1920, 1080}) r.write_u16_le(v);
        r.write_u16_le(0xCAC1);
        r.write_u16_le(1);
        block(0xCCC6, r.take());
        WriteCursor t;
        t.write_u16_le(0xCAC2);
        t.write_u32_le(0);
        t.write_u8(1);
        t.write_u8(0x40);
        // 30 columns by 17 rows. This must equal the number of tiles the loop below writes and the
        // count checked in rfx_decode_frame.
        t.write_u16_le(510);
        t.write_u32_le(0);
        t.write_slice(Bytes{0x66, 0x66, 0x77, 0x77, 0x88});
        for (unsigned i = 0; i < 510; ++i) {
            // The offsets of 1000 and 2000 exceed the tile count, so no two components in the
            // frame share a seed.
            Bytes y = rfx_component(i), cb = rfx_component(i + 1000), cr = rfx_component(i + 2000);
            t.write_u16_le(0xCAC3);
            // 19 is the tile's fixed part: 2 for the type, 4 for this length, 3 single bytes and
            // five 16-bit fields.
            t.write_u32_le(std::uint32_t(19 + y.size() + cb.size() + cr.size()));
            t.write_u8(0); t.write_u8(0); t.write_u8(0);
            // Column and row come first: tile 31 is column 1, row 1. The three sizes follow in the
            // order in which the data is written below, and each must fit in 16 bits.
            for (std::uint16_t v : {std::uint16_t(i % 30), std::uint16_t(i / 30), std::uint16_t(y.size()),
                                    std::uint16_t(cb.size()), std::uint16_t(cr.size())})
                t.write_u16_le(v);
            t.write_slice(y);
            t.write_slice(cb);
            t.write_slice(cr);
        }
        block(0xCCC7, t.take());
        block(0xCCC5, Bytes{});
        return w.take();
    }();
    return msg;
}

void rfx_decode_frame(benchmark::State& state, std::size_t threshold) {
    const Bytes& msg = rfx_frame();
    // The threshold is a global of the decoder, so it is put back after the loop; otherwise it
    // would carry over into the next benchmark.
    const std::size_t saved = rfx::parallel_threshold;
    rfx::parallel_threshold = threshold;
    for (auto _ : state) {
        // A new context for each frame, so that no iteration starts with state left by the one
        // before.
        RfxContext ctx;
        ctx.header_flags = 0x0F;
        ctx.channel_width = 1920;
        ctx.channel_height = 1080;
        auto rects = rfx::decode(ctx, msg, 0, 0, Rect{0, 0, 1920, 1080});
        if (rects.size() != 510) state.SkipWithError("wrong tile count");
        benchmark::DoNotOptimize(rects.data());
    }
    rfx::parallel_threshold = saved;
}

// A threshold of 4 is far below the frame's 510 tiles, while 2^30 below is far above it.
void BM_rfx_1080p_frame_pool(benchmark::State& state) { rfx_decode_frame(state, 4); }
void BM_rfx_1080p_frame_one_thread(benchmark::State& state) { rfx_decode_frame(state, std::size_t(1) << 30); }

// Each anchor is registered just before the decoders with the same output size, so their rates
// appear together.
BENCHMARK(BM_memcpy_anchor_rle16_output);
BENCHMARK(BM_rle_decode)->Arg(16);
BENCHMARK(BM_rle_decode_into)->Arg(16);
BENCHMARK(BM_memcpy_anchor_rle24_output);
BENCHMARK(BM_rle_decode)->Arg(24);
BENCHMARK(BM_rle_decode_into)->Arg(24);
BENCHMARK(BM_memcpy_anchor_rgba_output);
BENCHMARK(BM_planar_decode);
BENCHMARK(BM_planar_decode_into);
BENCHMARK(BM_jpeg_decode_1080p)->Unit(benchmark::kMillisecond);
// Wall-clock time is needed because the default CPU time covers the main thread alone and would
// miss work done on the pool. Both variants use it so that they can be compared.
BENCHMARK(BM_rfx_1080p_frame_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rfx_1080p_frame_pool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
