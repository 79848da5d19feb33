// Standard-security fast-path throughput: wrap_fastpath then unwrap_fastpath
// of 16 KiB payloads (128-bit RC4, salted MAC), beside the anchor: the same
// digests and RC4 passes made with OpenSSL directly on the same bytes
// (per direction one SHA-1 over the payload, one MD5 over the short inner
// digest, one RC4 pass).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

#include "protocol/rdp/core/security.hpp"

namespace {

using namespace velmora::rdp;

constexpr std::size_t kPayload = 16384;

Bytes payload() {
    Bytes b(kPayload);
    // The product alone would repeat every 256 bytes. The shift adds one more every 128 bytes, so
    // no 256-byte block recurs within the payload. At i = 128 the sum is 3968 + 1 = 3969, stored
    // modulo 256 as 129.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 31 + (i >> 7));
    return b;
}

void BM_wrap_unwrap_fastpath(benchmark::State& state) {
    Bytes cr(32, 0x11), sr(32, 0x22);
    auto client = RdpSecurity::establish(ENCRYPTION_METHOD_128BIT, cr, sr);
    // Takes the same method and randoms as the client, so that it can undo what the client wraps.
    // Both objects live across iterations, so each wrap needs exactly one unwrap, in the same
    // order.
    auto server = RdpSecurity::from_role(ENCRYPTION_METHOD_128BIT, cr, sr, true);
    client.set_salted_mac(true);
    Bytes data = payload();
    for (auto _ : state) {
        auto [flags, wire] = client.wrap_fastpath(data);
        Bytes back = server.unwrap_fastpath(flags, wire);
        benchmark::DoNotOptimize(back.data());
    }
    // Counts the payload once although an iteration handles it in both directions; the anchor
    // counts the same way, which keeps the two rates comparable.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPayload));
}
BENCHMARK(BM_wrap_unwrap_fastpath)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_anchor_openssl_rc4_sha1_md5(benchmark::State& state) {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    // OpenSSL 3 keeps RC4 in the legacy provider. Loading it into a separate library context
    // leaves the default context, which serves the digests, unchanged.
    OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::uint8_t key[16] = {1, 2, 3};
    // Both contexts are keyed once, outside the timed loop. Each then advances by 16384 keystream
    // bytes an iteration, so they stay in step.
    EVP_EncryptInit_ex2(enc, rc4, key, nullptr, nullptr);
    EVP_EncryptInit_ex2(dec, rc4, key, nullptr, nullptr);
    Bytes data = payload();
    Bytes buf(kPayload);
    std::uint8_t pad[48];
    std::memset(pad, 0x36, sizeof pad);
    // The cost depends on the input lengths: SHA-1 takes 16 + 40 + 16384 = 16440 bytes, MD5 takes
    // 16 + 48 + 20 = 84.
    auto mac = [&](const std::uint8_t* p) {
        std::uint8_t t[20], m[16];
        unsigned len = 0;
        EVP_DigestInit_ex2(md, sha1, nullptr);
        EVP_DigestUpdate(md, key, 16);
        EVP_DigestUpdate(md, pad, 40);
        EVP_DigestUpdate(md, p, kPayload);
        EVP_DigestFinal_ex(md, t, &len);
        EVP_DigestInit_ex2(md, md5, nullptr);
        EVP_DigestUpdate(md, key, 16);
        EVP_DigestUpdate(md, pad, 48);
        EVP_DigestUpdate(md, t, 20);
        EVP_DigestFinal_ex(md, m, &len);
        benchmark::DoNotOptimize(m);
    };
    for (auto _ : state) {
        int out = 0;
        mac(data.data());
        EVP_EncryptUpdate(enc, buf.data(), &out, data.data(), int(kPayload));
        // Decrypts in place, which a stream cipher allows, so the second digest runs over the
        // payload's original bytes again.
        EVP_EncryptUpdate(dec, buf.data(), &out, buf.data(), int(kPayload));
        mac(buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPayload));
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MD_free(sha1);
    EVP_MD_free(md5);
    EVP_CIPHER_free(rc4);
    OSSL_LIB_CTX_free(lib);
}
BENCHMARK(BM_anchor_openssl_rc4_sha1_md5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
