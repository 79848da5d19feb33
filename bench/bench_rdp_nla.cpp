// Network-level authentication against FreeRDP's shadow server, beside the
// anchor: the TLS handshake alone with the same server, made by a bare
// blocking OpenSSL client after the same X.224 exchange, in the same run.
// What CredSSP adds is the NLA time less the anchor's handshake time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <openssl/ssl.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "remote/rdp/auth/nla.hpp"
#include "support/async.hpp"
#include "support/shadow_server.hpp"

namespace {

using namespace velmora::rdp;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both the anchor and the NLA run send these same bytes, so the server answers the same offer in
// each.
Bytes request() { return build_connection_request(std::nullopt, std::string("velmora"), PROTOCOL_SSL | PROTOCOL_HYBRID); }

// Connect, X.224, TLS handshake with a plain SSL_connect; the handshake's time.
double anchor_run(std::uint16_t port, SSL_CTX* ctx) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    Bytes req = request();
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return -1;
    std::uint8_t confirm[19];
    std::size_t got = 0;
    // A stream socket may hand over the reply in pieces, so reading goes on until all 19 bytes are
    // in. Bytes left behind would reach SSL_connect ahead of the server's first TLS record and
    // break the handshake.
    while (got < sizeof confirm) {
        ssize_t n = ::read(fd, confirm + got, sizeof confirm - got);
        if (n <= 0) return -1;
        got += std::size_t(n);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The clock starts after the X.224 exchange and the SSL object's setup, so only the handshake
    // is measured.
    auto start = Clock::now();
    int ok = SSL_connect(ssl);
    double t = ms(Clock::now() - start);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is still needed.
    SSL_free(ssl);
    ::close(fd);
    return ok == 1 ? t : -1;
}

struct NlaTimes {
    double tls = 0, credssp = 0;
};

// Runs the client coroutine to its end and splits its time at the moment TLS is up: start to mid
// is tls, mid to the return of authenticate is credssp.
NlaTimes nla_run(std::uint16_t port) {
    return velmora::test::run_async([port]() -> Task<NlaTimes> {
        NlaTimes out;
        auto t = co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
        co_await t.send(request());
        auto neg = parse_connection_confirm(co_await t.read_x224());
        auto start = Clock::now();
        auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
        auto mid = Clock::now();
        auth::NlaInputs in{"127.0.0.1", "", "alice", "Secret1!"};
        // CredSSP binds the login to the server's TLS public key, which is why the key comes from
        // the upgrade result. std::get throws if that result holds another alternative.
        co_await auth::authenticate(t.stream(), in, std::get<TlsUpgraded>(up).public_key, neg.selected_protocol);
        out.tls = ms(mid - start);
        out.credssp = ms(Clock::now() - mid);
        co_return out;
    }());
}

// Takes a copy because it sorts. With 30 values it returns index 15, the 16th smallest, not a mean
// of the middle two. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    velmora::test::TempDir dir;
    velmora::test::ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    if (!server.ready()) {
        std::fprintf(stderr, "shadow server peer: %s\n", server.why_not().c_str());
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::vector<double> anchor, tls, credssp;
    // The two kinds of run alternate, so a slow drift in machine load touches both.
    for (int i = 0; i < kRuns; ++i) {
        anchor.push_back(anchor_run(server.port(), ctx));
        auto r = nla_run(server.port());
        tls.push_back(r.tls);
        credssp.push_back(r.credssp);
    }
    SSL_CTX_free(ctx);
    double a = median(anchor), c = median(credssp);
    std::printf("runs: %d (medians, ms)\n", kRuns);
    std::printf("anchor  bare OpenSSL TLS handshake after X.224: %.3f\n", a);
    std::printf("ours    upgrade_tls handshake:                  %.3f\n", median(tls));
    std::printf("ours    CredSSP (3 round trips) after TLS:      %.3f\n", c);
    // A ratio of medians: with 2 ms TLS, 4 ms CredSSP and a 2 ms anchor it prints 3.00.
    std::printf("NLA total / anchor handshake:                   %.2f\n", (median(tls) + c) / a);
    return 0;
}
