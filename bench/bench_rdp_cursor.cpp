// ReadCursor reading a 1 MiB buffer as u32 fields, beside memcpy of the same
// buffer (the anchor): bytes per second of each, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/rdp/core/cursor.hpp"

namespace {

using velmora::rdp::Bytes;
using velmora::rdp::ReadCursor;

constexpr std::size_t kSize = 1 << 20;

const Bytes& buffer() {
    static const Bytes b = [] {
        Bytes v(kSize);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 131 + 7);
        return v;
    }();
    return b;
}

void BM_read_cursor_u32(benchmark::State& state) {
    const Bytes& b = buffer();
    for (auto _ : state) {
        // Records of four u32 fields, as a PDU parser reads a fixed header.
        ReadCursor r(b);
        std::uint32_t a = 0, c = 0, d = 0, e = 0;
        while (r.remaining() >= 16) {
            a += r.read_u32_le();
            c ^= r.read_u32_le();
            d += r.read_u32_le();
            e ^= r.read_u32_le();
        }
        benchmark::DoNotOptimize(a + c + d + e);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_read_cursor_u32);

void BM_memcpy_anchor(benchmark::State& state) {
    const Bytes& b = buffer();
    Bytes out(kSize);
    for (auto _ : state) {
        std::memcpy(out.data(), b.data(), kSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_memcpy_anchor);

}  // namespace

BENCHMARK_MAIN();
