// Reading a 256 MiB file through the redirected drive with 64 KiB read
// requests (each served as the session serves it, into a device I/O
// completion), beside pread of the same file in 64 KiB pieces (the anchor):
// bytes per second of each, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/rdp/channel/drive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::rdp;

// Both benchmarks read one temporary file from start to end at the same offsets, one through
// drive::serve and the other through pread. The file is made when share() is first called and
// deleted when the program exits. The drive benchmark opens it once before timing and then passes
// the returned id with every read.
constexpr std::uint64_t kFile = 256ull << 20;
// One pass over the file takes 4096 reads.
constexpr std::uint32_t kChunk = 64u << 10;

struct Share {
    Share() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/velmora-drive-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        // The stream closes when the constructor ends, so the whole file is written out before
        // anyone reads it.
        std::ofstream out(dir / "big.bin", std::ios::binary);
        std::string chunk(kChunk, 'v');
        for (std::uint64_t i = 0; i < kFile / kChunk; ++i) out << chunk;
    }
    ~Share() { fs::remove_all(dir); }
    fs::path dir;
};

Share& share() {
    static Share s;
    return s;
}

// Appends the value lowest byte first: 0x80000000 becomes 00 00 00 80.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

void BM_drive_read_64k(benchmark::State& state) {
    // Passed to each serve call, so that the file opened below is still known when the reads
    // arrive.
    std::optional<drive::DriveState> st;
    const std::optional<std::string> folder = share().dir.string();
    Bytes create;
    put32(create, 0x80000000);
    // Zero-fills up to byte 20. The next two fields end at 28, the name length follows, and the
    // name starts at 32.
    create.resize(4 + 8 + 4 + 4, 0);
    put32(create, 1);
    put32(create, 0);
    Bytes name = drive::encode_utf16("big.bin");
    // The length counts encoded bytes, not characters.
    put32(create, std::uint32_t(name.size()));
    create.insert(create.end(), name.begin(), name.end());
    auto opened = drive::serve(st, folder, {1, 0, 1, 0, 0, create});
    // The file id is taken from the reply, low byte first.
    std::uint32_t id = opened.message[16] | opened.message[17] << 8;
    for (auto _ : state) {
        for (std::uint64_t off = 0; off < kFile; off += kChunk) {
            Bytes req;
            put32(req, kChunk);
            // The 64-bit offset is sent as its low half and then its high half. The high half
            // stays 0 here, since the file is under 4 GiB.
            put32(req, std::uint32_t(off));
            put32(req, std::uint32_t(off >> 32));
            // Pads the request to 32 bytes.
            req.resize(req.size() + 20, 0);
            auto completion = drive::serve(st, folder, {1, id, 2, 3, 0, std::move(req)});
            benchmark::DoNotOptimize(completion.message.data());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kFile));
}

void BM_pread_64k_anchor(benchmark::State& state) {
    int fd = ::open((share().dir / "big.bin").c_str(), O_RDONLY);
    Bytes buf(kChunk);
    for (auto _ : state) {
        for (std::uint64_t off = 0; off < kFile; off += kChunk) {
            ssize_t n = ::pread(fd, buf.data(), kChunk, off_t(off));
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(buf.data());
        }
    }
    ::close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations() * kFile));
}

// One iteration already moves 256 MiB, so the minimum time is raised to get several of them.
BENCHMARK(BM_pread_64k_anchor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_drive_read_64k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
