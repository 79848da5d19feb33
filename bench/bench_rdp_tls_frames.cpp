// read_frame over TLS on loopback, 16 KiB fast-path frames, beside a plain
// blocking SSL_read loop (the anchor) reading the same bytes from the same
// server in the same run. Asio drives OpenSSL through a memory BIO pair, so
// the anchor reads over a second connection made with a socket BIO.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "protocol/rdp/core/transport.hpp"

namespace {

using namespace velmora::rdp;
using Clock = std::chrono::steady_clock;

// A server thread sends the same run of frames to one client after another, while the main thread
// plays those clients in turn: first the coroutine transport, then the raw OpenSSL loop, over
// several rounds. Both clients start their clock after the TLS handshake and report bytes per
// second, and the best run of each is compared. Server and clients share only the port and a fixed
// number of connections, so each run has to connect exactly once or the final join would wait in
// accept.
constexpr std::size_t kFrame = 16384;
// A multiple of 16, because serve() sends whole batches of 16 frames: 512 batches here.
constexpr std::size_t kFrames = 8192;  // 128 MiB a run

SSL_CTX* server_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, so it is self-signed and needs
    // no files on disk.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    return ctx;
}

// Serves `connections` clients, each with kFrames fast-path frames.
void serve(int listener, SSL_CTX* ctx, int connections) {
    Bytes frame(kFrame, 0x5A);
    frame[0] = 0x00;
    // The set high bit marks a two-byte length that counts the header too: 16384 is 0x4000, giving
    // bytes 0xC0 and 0x00. The length has to stay below 0x8000 to leave that bit free.
    frame[1] = std::uint8_t(0x80 | (kFrame >> 8));
    frame[2] = std::uint8_t(kFrame & 0xFF);
    Bytes batch;
    for (int i = 0; i < 16; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    for (int c = 0; c < connections; ++c) {
        int fd = ::accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake still uses up one of the counted connections, so the loop ends either
        // way.
        if (SSL_accept(ssl) == 1) {
            for (std::size_t sent = 0; sent < kFrames; sent += 16) SSL_write(ssl, batch.data(), int(batch.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

double read_frame_run(boost::asio::io_context& io, std::uint16_t port) {
    // The coroutine reads port through the closure, so task has to stay alive until io.run()
    // returns.
    auto task = [port]() -> Task<double> {
        auto t = co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
        co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
        auto start = Clock::now();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            auto f = co_await t.read_frame();
            // Adds the 3 header bytes back, so the total matches what the anchor counts.
            bytes += std::get<FastPathFrame>(f).payload.size() + 3;
        }
        co_return double(bytes) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
    };
    auto fut = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    // An io_context that ran out of work stays stopped; without this, the second round's run()
    // would return at once and fut.get() would block.
    io.restart();
    io.run();
    return fut.get();
}

double ssl_read_run(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    Bytes buf(kFrame);
    std::size_t want = kFrames * kFrame, got = 0;
    auto start = Clock::now();
    while (got < want) {
        int n = SSL_read(ssl, buf.data(), int(buf.size()));
        // A close or error ends the loop early; the rate then uses the bytes received, not those
        // wanted.
        if (n <= 0) break;
        got += std::size_t(n);
    }
    double mbs = double(got) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return mbs;
}

}  // namespace

int main() {
    constexpr int kRounds = 9;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one, read back below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    SSL_CTX* ctx = server_ctx();
    // Two connections a round, 18 in all. The socket already listens, so a client may connect
    // before the thread reaches accept.
    std::thread server(serve, listener, ctx, 2 * kRounds);

    boost::asio::io_context io;
    double best_frame = 0, best_ssl = 0;
    for (int r = 0; r < kRounds; ++r) {
        // Alternate so that load from other work hits both alike.
        best_frame = std::max(best_frame, read_frame_run(io, port));
        best_ssl = std::max(best_ssl, ssl_read_run(port));
    }
    // The thread uses ctx and listener until its last connection, so both are released only after
    // this.
    server.join();
    std::printf("read_frame over TLS: %.0f MB/s\nSSL_read anchor:     %.0f MB/s\nratio: %.2fx\n", best_frame,
                best_ssl, best_frame / best_ssl);
    SSL_CTX_free(ctx);
    ::close(listener);
    return 0;
}
