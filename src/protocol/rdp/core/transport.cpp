/*
 * Connects a TCP socket, optionally turns it into a TLS session, and cuts the incoming bytes into
 * whole protocol units. The connection is one variant that starts as a plain socket and is
 * replaced by a TLS stream when the upgrade succeeds, so the readers and writers above it stay the
 * same. Reads pass through a shared read-ahead buffer, and the frame, DER and terminated readers
 * all build on read_exact, which turns stream errors into protocol errors. The calls go connect,
 * then upgrade_tls if wanted, then split, after which TLS writes are carried onto the strand.
 */
#include "protocol/rdp/core/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/run_on.hpp"
#include "core/own_listener.hpp"
#include "core/race.hpp"
#include "protocol/rdp/crypto/certificate.hpp"

namespace velmora::rdp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A server DER message larger than this is refused before it is read.
constexpr std::size_t kMaxDerContent = 1u << 20;
// Counts the bytes before the NUL: a message of exactly 65536 bytes passes, and a further non-zero
// byte fails.
constexpr std::size_t kMaxTerminated = 65536;

// Kept on the heap so that the variant can be moved without moving a live session. The member
// order matters: stream is built from the member ctx, because the parameter c is already moved
// from by then.
struct TlsStream {
    explicit TlsStream(tcp::socket s, ssl::context c) : ctx(std::move(c)), stream(std::move(s), ctx) {}
    ssl::context ctx;  // outlives the session that refers to it
    ssl::stream<tcp::socket> stream;
};

// Awaiting with this token stores the error in ec instead of throwing, so ec must live until the
// operation completes and be checked by the caller.
auto ec_token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Returns once the whole buffer is written, and throws system_error on failure. The buffer does
// not own its bytes, so the caller keeps them alive until then.
Task<void> tls_write(ssl::stream<tcp::socket>& s, asio::const_buffer b) {
    co_await asio::async_write(s, b, asio::use_awaitable);
}

// Our close notification goes out; the server's is not waited for (the
// session is over, and a busy server can take long to send it).
Task<void> tls_shutdown(ssl::stream<tcp::socket>& s, error_code& ec) {
    // With the received flag already set, OpenSSL treats the shutdown as complete once our own
    // notification is sent, so async_shutdown does not wait to read. The OR keeps flags that were
    // set before.
    SSL_set_shutdown(s.native_handle(), SSL_get_shutdown(s.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    co_await s.async_shutdown(ec_token(ec));
    s.next_layer().shutdown(tcp::socket::shutdown_send, ec);
}

// A TCP end of stream and a TLS stream cut off without a close notification are the same event to
// callers, so both get one text.
std::string read_error_text(const error_code& ec) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "early eof";
    return ec.message();
}

}  // namespace

// Small reads (frame headers) are served from a read-ahead buffer, so one
// frame costs one or two reads from the stream instead of three.
constexpr std::size_t kReadAhead = 16384;
// Reads at least this large go straight into the caller's buffer.
constexpr std::size_t kDirectRead = 2048;

// Lives behind a pointer, so moving an RdpStream leaves this object, its buffer and its strand at
// the same address.
struct RdpStream::Impl {
    explicit Impl(tcp::socket s)
        : v(std::move(s)),
          strand(asio::make_strand(
              static_cast<asio::io_context&>(asio::query(std::get<0>(v).get_executor(), asio::execution::context))
                  .get_executor())) {}
    // Index 0 is plain and index 1 is TLS; is_tls relies on that order. Declared before strand,
    // whose initializer takes the io_context from this socket's executor.
    std::variant<tcp::socket, std::unique_ptr<TlsStream>> v;
    // The TLS engine is not thread-safe, and once split a session reads and
    // writes from coroutines of its own: its reads run on this strand (the
    // reader is spawned here), and writes from elsewhere are carried here.
    asio::strand<asio::io_context::executor_type> strand;
    // False during the connection sequence, when operations run directly in the caller's
    // coroutine; RdpTransport::split sets it.
    bool split = false;

    // An awaitable does not start until it is awaited, so op has not touched the TLS engine when
    // the choice is made here. Code already on the strand awaits it directly and skips the hop.
    template <class T>
    Task<T> serialized(Task<T> op) {
        if (!split || strand.running_in_this_thread()) co_return co_await std::move(op);
        co_return co_await run_on(strand, std::move(op));
    }
    Bytes ahead = Bytes(kReadAhead);
    // The unread bytes are those from ahead_pos up to ahead_end; equal values mean the buffer is
    // empty.
    std::size_t ahead_pos = 0, ahead_end = 0;

    Task<std::size_t> read_raw(std::span<std::uint8_t> buf) {
        error_code ec;
        std::size_t n = 0;
        if (auto* plain = std::get_if<tcp::socket>(&v)) {
            n = co_await plain->async_read_some(asio::buffer(buf.data(), buf.size()), ec_token(ec));
        } else {
            n = co_await std::get<1>(v)->stream.async_read_some(asio::buffer(buf.data(), buf.size()), ec_token(ec));
        }
        // Data that arrived together with an error is delivered first. End of stream comes as an
        // error with n == 0 and so throws.
        if (ec && n == 0) throw boost::system::system_error(ec);
        co_return n;
    }
};

RdpStream::RdpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl, which
// the header only declares.
RdpStream::RdpStream(RdpStream&&) noexcept = default;
RdpStream& RdpStream::operator=(RdpStream&&) noexcept = default;
RdpStream::~RdpStream() = default;

boost::asio::any_io_executor RdpStream::executor() const { return impl_->strand; }

// The null test lets a moved-from stream answer false, which native_ssl relies on as well.
bool RdpStream::is_tls() const noexcept { return impl_ && impl_->v.index() == 1; }

ssl_st* RdpStream::native_ssl() noexcept {
    if (!is_tls()) return nullptr;
    return std::get<1>(impl_->v)->stream.native_handle();
}

// Returns what is at hand, possibly less than asked. Say a 5000-byte TPKT frame starts with a read
// of 1460 bytes: the 4 header bytes and 1456 payload bytes come from the buffer, and the other
// 3540 are read straight into the payload.
Task<std::size_t> RdpStream::read_some(std::span<std::uint8_t> buf) {
    Impl& im = *impl_;
    if (im.ahead_pos == im.ahead_end) {
        // Allowed only with an empty buffer; otherwise newer bytes would overtake those still
        // waiting in it.
        if (buf.size() >= kDirectRead) co_return co_await im.read_raw(buf);
        // If this read throws, both marks are unchanged and still equal, so the buffer stays
        // empty.
        im.ahead_end = co_await im.read_raw(im.ahead);
        im.ahead_pos = 0;
    }
    std::size_t n = std::min(buf.size(), im.ahead_end - im.ahead_pos);
    std::memcpy(buf.data(), im.ahead.data() + im.ahead_pos, n);
    im.ahead_pos += n;
    co_return n;
}

Task<void> RdpStream::write_all(ByteView bytes) {
    if (auto* plain = std::get_if<tcp::socket>(&impl_->v)) {
        co_await asio::async_write(*plain, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    } else {
        // The strand protects the engine, not message order: a long write takes several steps, so
        // two overlapping calls could mix their bytes. Callers must finish one write before
        // starting the next.
        co_await impl_->serialized(tls_write(std::get<1>(impl_->v)->stream, asio::buffer(bytes.data(), bytes.size())));
    }
}

// Writes reach the socket as they are made; there is nothing buffered to flush.
Task<void> RdpStream::flush() { co_return; }

Task<void> RdpStream::shutdown() {
    error_code ec;
    if (auto* plain = std::get_if<tcp::socket>(&impl_->v)) {
        plain->shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    co_await impl_->serialized(tls_shutdown(std::get<1>(impl_->v)->stream, ec));
}

// An empty buf returns without touching the stream, so a frame with no payload does not wait for
// more data.
Task<void> read_exact(RdpStream& s, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        try {
            std::size_t n = co_await s.read_some(buf.subspan(got));
            if (n == 0) fail(RdpError::Protocol, "failed to read data: early eof");
            got += n;
        } catch (const boost::system::system_error& e) {
            fail(RdpError::Protocol, "failed to read data: {}", read_error_text(e.code()));
        }
    }
}

// The low two bits of the first byte choose the format: 3 means TPKT, anything else fast-path.
// Both length fields count the header too.
Task<TransportFrame> read_frame(RdpStream& s) {
    std::uint8_t head[4];
    co_await read_exact(s, std::span(head, 1));
    if ((head[0] & 0x03) == 0x03) {
        co_await read_exact(s, std::span(head + 1, 3));
        // Big-endian: 03 00 00 13 gives length 19 and a payload of 15 bytes.
        std::size_t length = (std::size_t(head[2]) << 8) | head[3];
        // Without this check the subtraction below would wrap around to a huge size. A length of 4
        // is valid and gives an empty payload.
        if (length < 4) fail(RdpError::Protocol, "tpkt length too small: {}", length);
        Bytes payload(length - 4);
        co_await read_exact(s, payload);
        co_return X224Frame{std::move(payload)};
    }
    co_await read_exact(s, std::span(head + 1, 1));
    std::size_t length = head[1];
    std::size_t header = 2;
    // The high bit marks a two-byte length: 81 2C gives (1 << 8) | 0x2C = 300, and with a 3-byte
    // header the payload is 297 bytes.
    if (length >= 0x80) {
        co_await read_exact(s, std::span(head + 2, 1));
        length = (std::size_t(head[1] & 0x7F) << 8) | head[2];
        header = 3;
    }
    if (length < header) fail(RdpError::Protocol, "fastpath length too small: {}", length);
    Bytes payload(length - header);
    co_await read_exact(s, payload);
    // The top two bits of the first byte are the security flags: 0x80 gives 2, encrypted.
    co_return FastPathFrame{std::uint8_t(head[0] >> 6), std::move(payload)};
}

Task<Bytes> read_x224(RdpStream& s) {
    TransportFrame f = co_await read_frame(s);
    if (auto* x = std::get_if<X224Frame>(&f)) co_return std::move(x->payload);
    fail(RdpError::Protocol, "received fastpath frame during connection phase");
}

Task<Bytes> read_bytes(RdpStream& s, std::size_t n) {
    Bytes out(n);
    co_await read_exact(s, out);
    co_return out;
}

// Consumes the NUL but does not return it, so a lone NUL gives an empty result. Single-byte reads
// are cheap here because read_some serves them from the read-ahead buffer.
Task<Bytes> read_terminated(RdpStream& s) {
    Bytes out;
    std::uint8_t b = 0;
    for (;;) {
        co_await read_exact(s, std::span(&b, 1));
        if (b == 0) co_return out;
        if (out.size() >= kMaxTerminated)
            fail(RdpError::Protocol, "NUL-terminated message too long: {}", out.size() + 1);
        out.push_back(b);
    }
}

// Returns the whole element, tag and length octets included, without checking the tag. For 30 82
// 01 0A, two length octets follow, the content is 266 bytes and the result is 270.
Task<Bytes> read_der(RdpStream& s) {
    Bytes out(2);
    co_await read_exact(s, out);
    std::size_t length = out[1];
    if (length >= 0x80) {
        std::size_t n = length & 0x7F;
        // Zero octets would be the indefinite form, which has no length to read by; at most four
        // keep the value within 32 bits.
        if (n < 1 || n > 4) fail(RdpError::Encoding, "der length octet count invalid: {}", n);
        out.resize(2 + n);
        co_await read_exact(s, std::span(out).subspan(2));
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | out[2 + i];
    }
    if (length > kMaxDerContent) fail(RdpError::Encoding, "der element too large: {}", length);
    std::size_t head = out.size();
    out.resize(head + length);
    co_await read_exact(s, std::span(out).subspan(head));
    co_return out;
}

Task<void> send(RdpStream& s, ByteView bytes) {
    try {
        co_await s.write_all(bytes);
    } catch (const boost::system::system_error& e) {
        fail(RdpError::Protocol, "failed to send data: {}", e.code().message());
    }
    try {
        co_await s.flush();
    } catch (const boost::system::system_error& e) {
        fail(RdpError::Protocol, "failed to flush data: {}", e.code().message());
    }
}

namespace {

// Returns the socket even on failure, so the caller must look at ec before using it.
Task<tcp::socket> resolve_and_connect(std::string host, std::uint16_t port, error_code& ec) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket sock(ex);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), ec_token(ec));
    if (ec) co_return sock;
    co_await own_listener::async_connect(sock, endpoints, ec_token(ec));
    co_return sock;
}

void set_option(tcp::socket& s, int level, int name, int value, const char* what) {
    if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0) {
        // errno is captured first, since closing the socket may overwrite it.
        error_code ec(errno, boost::system::system_category());
        error_code ignored;
        s.close(ignored);
        throw RdpProtocolError(RdpError::Protocol, fmt::format("{}: {}", what, ec.message()));
    }
}

}  // namespace

Task<RdpTransport> RdpTransport::connect(std::string host, std::uint16_t port, std::uint64_t timeout_secs,
                                         std::uint32_t keepalive_secs) {
    using namespace velmora::race_ops;
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    tcp::socket sock(ex);
    // Beyond this the deadline cannot be represented: no deadline.
    constexpr std::uint64_t kForever = std::uint64_t(1) << 40;
    if (timeout_secs >= kForever) {
        sock = co_await resolve_and_connect(host, port, ec);
    } else {
        asio::steady_timer timer(ex, std::chrono::seconds(timeout_secs));
        auto raced = co_await (resolve_and_connect(host, port, ec) || timer.async_wait(asio::use_awaitable));
        // Index 1 means the timer finished first. This is tested before the socket is taken from
        // the result, which holds one only at index 0.
        if (raced.index() == 1) fail(RdpError::Protocol, "connection to [{}:{}] timed out", host, port);
        sock = std::move(std::get<0>(raced));
    }
    if (ec) fail(RdpError::Protocol, "failed to connect to [{}:{}]: {}", host, port, ec.message());
    // Sends small PDUs at once instead of holding them until earlier data is acknowledged.
    set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, "failed to set TCP_NODELAY");
    if (keepalive_secs) {
        // Linux accepts at most 32767 seconds here. With 60, probing starts after 60 idle seconds
        // and a silent peer is dropped after three unanswered probes, about 240 seconds in all.
        int p = int(std::min<std::uint32_t>(keepalive_secs, 32767));
        set_option(sock, SOL_SOCKET, SO_KEEPALIVE, 1, "failed to set TCP keepalive");
        set_option(sock, IPPROTO_TCP, TCP_KEEPIDLE, p, "failed to set TCP keepalive");
        set_option(sock, IPPROTO_TCP, TCP_KEEPINTVL, p, "failed to set TCP keepalive");
        set_option(sock, IPPROTO_TCP, TCP_KEEPCNT, 3, "failed to set TCP keepalive");
    }
    auto impl = std::make_unique<RdpStream::Impl>(std::move(sock));
    co_return RdpTransport(RdpStream(std::move(impl)));
}

namespace {

// Written by the verify callback, read by the upgrading task afterwards.
struct FingerprintSlot {
    std::mutex mu;
    std::optional<std::string> fingerprint;
    // Cleared by a verification error at any depth, and stays false even if the trusted
    // fingerprint then lets the certificate through.
    bool chain_ok = true;
};

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports a
// different error or none.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

// Moves the socket out of the transport and puts it back as a TLS stream only on success. After
// TlsUntrusted or a failure past that move, the transport has no usable connection and the caller
// must connect again.
Task<TlsOutcome> RdpTransport::upgrade_tls(std::string server_name, bool accept_any,
                                           std::optional<std::string> trusted) {
    auto* plain = std::get_if<tcp::socket>(&stream_.impl().v);
    if (!plain) fail(RdpError::Protocol, "failed to build TLS stream: {}", "stream is already TLS");
    // The server speaks only after the client hello: plain bytes read ahead
    // of the handshake cannot belong to it.
    if (stream_.impl().ahead_pos != stream_.impl().ahead_end)
        fail(RdpError::Protocol, "TLS handshake failed: {}", "data received before the handshake");
    tcp::socket sock = std::move(*plain);
    std::unique_ptr<TlsStream> tls;
    auto slot = std::make_shared<FingerprintSlot>();
    try {
        ssl::context ctx(ssl::context::tls_client);
        SSL_CTX* c = ctx.native_handle();
        if (SSL_CTX_set_min_proto_version(c, TLS1_VERSION) != 1)
            fail(RdpError::Protocol, "failed to set TLS min version: {}", ssl_error_text());
        // Old servers speak TLS 1.0 with weak keys; trust rests on the fingerprint.
        SSL_CTX_set_security_level(c, 0);
        // Lets a write finish after part of the data, and lets a retry pass a buffer at a
        // different address.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(c, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
        if (accept_any) {
            ctx.set_verify_mode(ssl::verify_none);
        } else {
            ctx.set_default_verify_paths();
            ctx.set_verify_mode(ssl::verify_peer);
        }
        // The session copies its settings from the context when it is created, so the options
        // above have to be set before this line.
        tls = std::make_unique<TlsStream>(std::move(sock), std::move(ctx));
    } catch (const RdpProtocolError&) {
        throw;
    } catch (const std::exception& e) {
        fail(RdpError::Protocol, "failed to build TLS config: {}", e.what());
    }
    if (!accept_any) {
        // OpenSSL calls this during the handshake; depth 0 is the server's own certificate. A
        // self-signed one arrives with preverified false: a matching trusted fingerprint returns
        // true and the handshake goes on, otherwise it fails with the fingerprint kept for
        // TlsUntrusted. Errors higher in the chain are not overridden.
        tls->stream.set_verify_callback([slot, trusted](bool preverified, ssl::verify_context& vc) {
            X509_STORE_CTX* x = vc.native_handle();
            std::lock_guard lock(slot->mu);
            if (!preverified) slot->chain_ok = false;
            if (X509_STORE_CTX_get_error_depth(x) != 0) return preverified;
            X509* cert = X509_STORE_CTX_get_current_cert(x);
            unsigned char* der = nullptr;
            int len = cert ? i2d_X509(cert, &der) : -1;
            if (len <= 0) return preverified;
            std::string fp;
            try {
                fp = certificate::fingerprint_sha256(ByteView(der, std::size_t(len)));
            } catch (const std::exception&) {
                OPENSSL_free(der);
                return preverified;  // never throw through OpenSSL
            }
            OPENSSL_free(der);
            slot->fingerprint = fp;
            return preverified || (trusted && *trusted == fp);
        });
    }
    error_code ec;
    // Parsing is used as a test: an error means server_name is a host name, and only then is it
    // sent as SNI, which does not carry IP literals.
    asio::ip::make_address(server_name, ec);
    if (ec && SSL_set_tlsext_host_name(tls->stream.native_handle(), server_name.c_str()) != 1)
        fail(RdpError::Protocol, "invalid server name [{}]: {}", server_name, ssl_error_text());
    ec.clear();
    co_await tls->stream.async_handshake(ssl::stream_base::client, ec_token(ec));
    if (ec) {
        error_code ignored;
        tls->stream.next_layer().close(ignored);
        std::lock_guard lock(slot->mu);
        // Only a failed chain with a captured fingerprint becomes a question for the user; other
        // handshake errors, such as a dropped connection, are reported as failures.
        if (!accept_any && !slot->chain_ok && slot->fingerprint) co_return TlsUntrusted{*slot->fingerprint};
        fail(RdpError::Protocol, "TLS handshake failed: {}", ec.message());
    }
    X509* peer = SSL_get1_peer_certificate(tls->stream.native_handle());
    if (!peer) fail(RdpError::Protocol, "server did not present a TLS certificate");
    // A null pointer makes i2d_X509 allocate the output, which is copied into cert and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    X509_free(peer);
    if (len <= 0) fail(RdpError::Protocol, "failed to encode TLS certificate: {}", ssl_error_text());
    Bytes cert(der, der + len);
    OPENSSL_free(der);
    TlsUpgraded up{certificate::extract_public_key_pkcs1(cert), certificate::fingerprint_sha256(cert)};
    // Installed last, once the key and fingerprint have been extracted. The read-ahead buffer was
    // checked to be empty, so no plain bytes can mix with decrypted ones.
    stream_.impl().v = std::move(tls);
    co_return up;
}

std::pair<RdpReadHalf, RdpWriteHalf> RdpTransport::split(RdpTransport&& t) {
    auto shared = std::make_shared<RdpStream>(std::move(t.stream_));
    // Set before the halves exist, so no read or write can run concurrently with the change. Both
    // halves share the stream, which lives until the last one is gone.
    shared->impl().split = true;
    return {RdpReadHalf(shared), RdpWriteHalf(shared)};
}

}  // namespace velmora::rdp
