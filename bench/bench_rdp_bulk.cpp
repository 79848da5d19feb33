// Bulk decompression output MB/s on screen-like data made by the test
// encoders, beside zlib's uncompress of the same data compressed at level 1
// (the anchor), and ZGFX uncompressed segments beside memcpy of the same bytes.
// NCRUSH runs on the same data as MPPC 64K, its anchor: the screen-like data,
// where the match copies take the time, and text, where the symbols do.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "../tests/protocol/rdp/bulk_encoders.hpp"
#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/codec/zgfx.hpp"

namespace {

using namespace velmora::rdp;

// Every benchmark here restores the same amount of plain data, so the rates compare directly. The
// data is cut into packets and compressed once, in order, by an encoder that lives through the
// whole run; the results are kept in function-local statics. Decoding must replay the packets in
// that order from a new context, because later packets may refer back to earlier output. Each
// round adds up the decoded sizes and reports an error if the total is off.
constexpr std::size_t kPacket = 16384;
// Must be a multiple of both kPacket and 65536, since the loops that cut it up don't shorten a
// last piece. It gives 64 packets, or 16 ZGFX messages.
constexpr std::size_t kTotal = 1 << 20;

const Bytes& plain() {
    static const Bytes b = test::screen_like(kTotal, 42);
    return b;
}

const Bytes& text() {
    static const Bytes b = test::text_like(kTotal, 42);
    return b;
}

// Parallel lists: flags[i] is what the encoder reported for packets[i], and the decoder needs
// both.
struct Packets {
    std::vector<Bytes> packets;
    std::vector<std::uint8_t> flags;
};

// The data in packets of kPacket bytes, each compressed by `compress`.
template <class Compress>
Packets in_packets(Compress compress, const Bytes& data = plain()) {
    Packets out;
    for (std::size_t at = 0; at < kTotal; at += kPacket) {
        // Reads a full kPacket from each position, so data must hold at least kTotal bytes.
        Bytes part(data.begin() + long(at), data.begin() + long(at + kPacket));
        std::uint8_t f;
        // The encoder sets f through its reference; it has no value before the call.
        out.packets.push_back(compress(part, f));
        out.flags.push_back(f);
    }
    return out;
}

// The lambda owns its encoder and is mutable because compressing changes it. Each call here
// returns a new encoder, so the screen-like and the text packets never share history.
auto mppc_64k() {
    return [enc = test::MppcEncoder()](const Bytes& b, std::uint8_t& f) mutable { return enc.compress(b, true, f); };
}
auto ncrush() {
    return [enc = test::NcrushEncoder()](const Bytes& b, std::uint8_t& f) mutable { return enc.compress(b, f); };
}

const Packets& mppc_packets() {
    static const Packets p = in_packets(mppc_64k());
    return p;
}
const Packets& mppc_text_packets() {
    static const Packets p = in_packets(mppc_64k(), text());
    return p;
}
const Packets& ncrush_packets() {
    static const Packets p = in_packets(ncrush());
    return p;
}
const Packets& ncrush_text_packets() {
    static const Packets p = in_packets(ncrush(), text());
    return p;
}

const Packets& xcrush_packets() {
    static const Packets p = in_packets(
        [enc = test::XcrushEncoder()](const Bytes& b, std::uint8_t& f) mutable { return enc.compress(b, f); });
    return p;
}

const std::vector<Bytes>& zgfx_messages() {
    static const std::vector<Bytes> m = [] {
        std::vector<Bytes> out;
        // One encoder for all messages, so they must be decoded in this order with one context.
        test::ZgfxEncoder enc;
        for (std::size_t at = 0; at < kTotal; at += 65536) {
            Bytes part(plain().begin() + long(at), plain().begin() + long(at + 65536));
            Bytes seg = enc.compress_segment(part);
            seg.insert(seg.begin(), 0xE0);
            out.push_back(std::move(seg));
        }
        return out;
    }();
    return m;
}

void BM_zlib_uncompress_anchor(benchmark::State& state) {
    // Goes in as the capacity of the buffer and comes back as the compressed size, to which packed
    // is then trimmed.
    uLongf bound = compressBound(kTotal);
    Bytes packed(bound);
    compress2(packed.data(), &bound, plain().data(), kTotal, 1);
    packed.resize(bound);
    Bytes out(kTotal);
    for (auto _ : state) {
        // Set again for each round because uncompress overwrites it with the length it wrote.
        uLongf len = kTotal;
        uncompress(out.data(), &len, packed.data(), packed.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_zlib_uncompress_anchor);

// Times the decoding of the full packet list. The decode callable takes the context, a packet and
// its flags, and returns the number of bytes it produced.
template <class Decode>
void run_packets(benchmark::State& state, const Packets& p, Decode decode) {
    for (auto _ : state) {
        // Creating and freeing the context is kept out of the time. It can't be reused, because
        // its history would then stand at the end of the data while the first packet expects an
        // empty one.
        state.PauseTiming();
        auto ctx = std::make_unique<BulkContext>();
        state.ResumeTiming();
        std::size_t n = 0;
        for (std::size_t i = 0; i < p.packets.size(); ++i) n += decode(*ctx, p.packets[i], p.flags[i]);
        // Compares the total size only; the contents are not checked here.
        if (n != kTotal) state.SkipWithError("round trip lost bytes");
        state.PauseTiming();
        ctx.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
    // The compressed size is reported beside the speed, so that a rate can be judged against how
    // tightly the data was packed.
    std::size_t wire = 0;
    for (const auto& b : p.packets) wire += b.size();
    state.counters["wire_bytes"] = double(wire);
}

// Adapts the general entry point to run_packets by reducing its result to the output size. The
// view is used before the temporary result is gone.
std::size_t dispatch(BulkContext& c, const Bytes& b, std::uint8_t f) { return bulk::decompress(c, b, f).view().size(); }

void BM_mppc_64k(benchmark::State& state) { run_packets(state, mppc_packets(), dispatch); }
BENCHMARK(BM_mppc_64k);

void BM_ncrush(benchmark::State& state) { run_packets(state, ncrush_packets(), dispatch); }
BENCHMARK(BM_ncrush);

void BM_mppc_64k_text(benchmark::State& state) { run_packets(state, mppc_text_packets(), dispatch); }
BENCHMARK(BM_mppc_64k_text);

void BM_ncrush_text(benchmark::State& state) { run_packets(state, ncrush_text_packets(), dispatch); }
BENCHMARK(BM_ncrush_text);

void BM_xcrush(benchmark::State& state) { run_packets(state, xcrush_packets(), dispatch); }
BENCHMARK(BM_xcrush);

// The same scheme as run_packets, in a loop of its own because these messages come without
// separate flags.
void BM_zgfx(benchmark::State& state) {
    const auto& msgs = zgfx_messages();
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = std::make_unique<ZgfxContext>();
        state.ResumeTiming();
        std::size_t n = 0;
        for (const auto& m : msgs) n += zgfx::decompress(*ctx, m).size();
        if (n != kTotal) state.SkipWithError("round trip lost bytes");
        state.PauseTiming();
        ctx.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_zgfx);

// Two leading bytes and then 65536 plain bytes, 65538 in all.
Bytes raw_segment() {
    Bytes seg = {0xE0, 0x04};
    seg.insert(seg.end(), plain().begin(), plain().begin() + 65536);
    return seg;
}

void BM_zgfx_uncompressed_segment(benchmark::State& state) {
    const Bytes seg = raw_segment();
    // Kept across iterations, unlike in BM_zgfx, as the plain bytes refer to no earlier output.
    ZgfxContext ctx;
    for (auto _ : state) benchmark::DoNotOptimize(zgfx::decompress(ctx, seg));
    state.SetBytesProcessed(std::int64_t(state.iterations() * 65536));
}
BENCHMARK(BM_zgfx_uncompressed_segment);

void BM_memcpy_segment_anchor(benchmark::State& state) {
    const Bytes seg = raw_segment();
    Bytes out(65536);
    for (auto _ : state) {
        // Skips the two leading bytes, so that the copy moves exactly the bytes the decoder
        // delivers.
        std::memcpy(out.data(), seg.data() + 2, 65536);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * 65536));
}
BENCHMARK(BM_memcpy_segment_anchor);

}  // namespace

BENCHMARK_MAIN();
