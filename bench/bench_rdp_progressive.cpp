// Progressive codec: a 1920x1080 frame of 510 tiles made by the tests'
// progressive encoder, decoded and written into a surface and its NV12
// picture. The first pass (quality 255) on the worker pool beside the same
// pass on one thread (the anchor); an upgrade pass of the frame (from
// quality 0 to 255) beside the first pass.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/protocol/rdp/progressive_encoder.hpp"
#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace {

using namespace velmora::rdp;
namespace prog = velmora::rdp::test::prog;
using prog::uniform;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
// The wavelet transform is done once for each of these pictures, not once for each of the 510
// tiles.
constexpr unsigned kPictures = 24;  // distinct tile pictures, repeated over the frame

struct Frame {
    Bytes first_full;     // first passes at quality 255
    Bytes first_coarse;   // first passes at quality 0
    Bytes upgrade;        // quality 0 to 255
};

Bytes command(std::vector<Bytes> tiles, bool with_qualities) {
    prog::RegionPlan plan;
    plan.rects = {Rect{0, 0, kWidth, kHeight}};
    // The 4 is the step between the two quality levels: the coarse pass quantizes at 10, the
    // upgrade goes down to 6. The streams below full quality, or rising from it, carry this table.
    if (with_qualities) plan.qualities = {{uniform(4), uniform(4), uniform(4)}};
    plan.tiles = std::move(tiles);
    prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, prog::region_body(plan));
    w.frame_end();
    return w.take();
}

const Frame& frame() {
    // Built on the first call and then shared by the benchmarks, so the slow encoding happens once
    // and outside the timed loops.
    static const Frame f = [] {
        std::vector<std::array<prog::Plane, 3>> coefs(kPictures);
        for (unsigned i = 0; i < kPictures; ++i) {
            const auto planes = prog::ycbcr(prog::picture(i));
            for (std::size_t c = 0; c < 3; ++c) coefs[i][c] = prog::forward_dwt(planes[c]);
        }
        std::vector<Bytes> full, coarse, up;
        // Tiles are 64 pixels square: 1920 / 64 = 30 columns and 1080 / 64 rounded up = 17 rows,
        // 510 in all. The last row reaches 8 pixels below the picture.
        for (std::uint16_t ty = 0; ty < 17; ++ty)
            for (std::uint16_t tx = 0; tx < 30; ++tx) {
                // Row 1, column 0 is tile 30 and takes picture 30 % 24 = 6.
                const auto& coef = coefs[(ty * 30u + tx) % kPictures];
                std::array<Bytes, 3> hi, lo;
                std::array<prog::UpgradeData, 3> u;
                for (std::size_t c = 0; c < 3; ++c) {
                    hi[c] = prog::first_pass(coef[c], uniform(6));
                    lo[c] = prog::first_pass(coef[c], uniform(10));
                    // These are the values the decoder holds after the coarse pass. The upgrade is
                    // coded against them, so the 10 here must match the one used for lo.
                    prog::Plane sign = prog::quantize(coef[c], uniform(10));
                    u[c] = prog::upgrade(coef[c], sign, uniform(10), uniform(6));
                }
                full.push_back(prog::tile_first(tx, ty, 255, 0, hi, {0, 0, 0}, true));
                coarse.push_back(prog::tile_first(tx, ty, 0, 0, lo));
                up.push_back(prog::tile_upgrade(tx, ty, 255, u));
            }
        return Frame{command(full, false), command(coarse, true), command(up, true)};
    }();
    return f;
}

struct Surface {
    progressive::SurfaceTable table;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 4);
    Nv12Image picture{kWidth, kHeight};
    std::uint32_t frame_id = 0;
    Surface() { progressive::create_surface(table, 1, kWidth, kHeight); }
    std::size_t run(const Bytes& data) {
        // Each decode gets a new frame id on surface 1, the id given to create_surface. The
        // rectangle count gives the benchmark a result to keep.
        return progressive::decode(table, 1, ++frame_id, data, pixels, kWidth * 4u, picture, 0, 0).rects.size();
    }
};

// Changes a process-wide setting for one benchmark and puts the old value back on leaving the
// scope. Without the pool the threshold rises to 2^30, far above this frame's work, so decoding
// stays on the calling thread.
struct Threshold {
    std::size_t saved = progressive::parallel_threshold;
    explicit Threshold(bool pool) {
        if (!pool) progressive::parallel_threshold = std::size_t(1) << 30;
    }
    ~Threshold() { progressive::parallel_threshold = saved; }
};

void first_pass(benchmark::State& state, bool pool) {
    const Frame& f = frame();
    Surface s;
    Threshold t(pool);
    for (auto _ : state) benchmark::DoNotOptimize(s.run(f.first_full));
    state.counters["tiles"] = 510;
}

void upgrade_pass(benchmark::State& state) {
    const Frame& f = frame();
    Surface s;
    for (auto _ : state) {
        state.PauseTiming();
        // An upgrade only refines tiles at the coarse quality, so each iteration first sets them
        // back to it, with the timer paused. Otherwise the second iteration would upgrade tiles
        // already at 255.
        s.run(f.first_coarse);
        state.ResumeTiming();
        benchmark::DoNotOptimize(s.run(f.upgrade));
    }
}

void BM_progressive_1080p_first_pass_one_thread(benchmark::State& state) { first_pass(state, false); }
void BM_progressive_1080p_first_pass_pool(benchmark::State& state) { first_pass(state, true); }
void BM_progressive_1080p_upgrade_pass_pool(benchmark::State& state) { upgrade_pass(state); }

}  // namespace

// Rates use wall time because the main thread's CPU time leaves out the work done by the pool's
// threads and would make the pool look faster than it is.
BENCHMARK(BM_progressive_1080p_first_pass_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_progressive_1080p_first_pass_pool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_progressive_1080p_upgrade_pass_pool)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
