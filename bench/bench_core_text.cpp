// Throughput of the helpers that run on every chunk of terminal output or on
// every stored secret.
#include <benchmark/benchmark.h>

#include "core/ansi_util.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "core/shell_text.hpp"
#include "core/token_util.hpp"

namespace {

using namespace velmora;

// Whole lines are appended until the size reaches 64 KiB, so the result overshoots by less than
// one line and never ends inside an escape sequence or a multi-byte character.
std::string terminal_chunk() {
    std::string s;
    while (s.size() < 64 * 1024) s += "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 root root 4096 Dec 17 目录 \r\n";
    return s;
}

void BM_strip_ansi(benchmark::State& state) {
    const auto chunk = terminal_chunk();
    for (auto _ : state) benchmark::DoNotOptimize(ansi_util::strip_ansi(chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_strip_ansi);

void BM_decode_shell_bytes(benchmark::State& state) {
    auto chunk = terminal_chunk();
    // The byte 0xff cannot occur in valid UTF-8, so one of them in the middle makes the chunk
    // invalid as a whole. The run with argument 0 keeps the chunk as built.
    if (state.range(0)) chunk[chunk.size() / 2] = '\xff';
    for (auto _ : state) benchmark::DoNotOptimize(shell_text::decode_shell_bytes(chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_decode_shell_bytes)->Arg(0)->Arg(1);

void BM_estimate_tokens(benchmark::State& state) {
    const auto chunk = terminal_chunk();
    for (auto _ : state) benchmark::DoNotOptimize(token_util::estimate_text_tokens(chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_estimate_tokens);

// Set before any benchmark runs, so that no thread reaches the user's key file.
const bool kMemoryKey = [] {
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    // The value itself carries nothing: the constant exists so that its initializer runs during
    // static initialization, ahead of main.
    return true;
}();

void BM_encrypt_decrypt(benchmark::State& state) {
    const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
    // One iteration is a full round trip, so the time is the sum of both directions. In the
    // four-thread runs each thread has its own secret.
    for (auto _ : state) benchmark::DoNotOptimize(crypto_util::decrypt_text(crypto_util::encrypt_text(secret)));
}
BENCHMARK(BM_encrypt_decrypt)->Arg(32)->Arg(4096)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
