// The byte stream of one RDP connection: TCP connect, TLS upgrade, and the
// reads of whole units (TPKT or fast-path frames, DER elements, NUL-terminated
// messages). Asio stays in the .cpp: callers see awaitables only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "protocol/rdp/core/cursor.hpp"

struct ssl_st;

namespace velmora::rdp {

template <class T>
using Task = boost::asio::awaitable<T>;

struct X224Frame {
    Bytes payload;
};
struct FastPathFrame {
    std::uint8_t flags = 0;  // FASTPATH_OUTPUT_SECURE_CHECKSUM 0x1, FASTPATH_OUTPUT_ENCRYPTED 0x2
    Bytes payload;
};
using TransportFrame = std::variant<X224Frame, FastPathFrame>;

// The plain TCP stream, or TLS over it once upgraded.
class RdpStream {
public:
    struct Impl;
    explicit RdpStream(std::unique_ptr<Impl> impl);
    RdpStream(RdpStream&&) noexcept;
    RdpStream& operator=(RdpStream&&) noexcept;
    ~RdpStream();

    Task<std::size_t> read_some(std::span<std::uint8_t> buf);
    Task<void> write_all(ByteView bytes);
    Task<void> flush();
    // TLS close notification, then the TCP send side; best effort.
    Task<void> shutdown();
    bool is_tls() const noexcept;
    // Where the reading half runs once split: writes from elsewhere are
    // carried onto it, since the TLS engine serves one thread at a time.
    boost::asio::any_io_executor executor() const;
    // The OpenSSL session of the TLS variant (nullptr when plain).
    ssl_st* native_ssl() noexcept;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Reads on any stream: the whole transport during the connection sequence,
// the reading half afterwards.
Task<void> read_exact(RdpStream& s, std::span<std::uint8_t> buf);
Task<TransportFrame> read_frame(RdpStream& s);
Task<Bytes> read_x224(RdpStream& s);
Task<Bytes> read_bytes(RdpStream& s, std::size_t n);
Task<Bytes> read_terminated(RdpStream& s);
Task<Bytes> read_der(RdpStream& s);
Task<void> send(RdpStream& s, ByteView bytes);

// The server's key and fingerprint after a trusted TLS handshake.
struct TlsUpgraded {
    Bytes public_key;  // PKCS#1 RSAPublicKey DER
    std::string fingerprint;
};
// The chain did not verify and the caller trusted no matching fingerprint:
// the connection is closed; the caller may ask the user and retry with it.
struct TlsUntrusted {
    std::string fingerprint;
};
using TlsOutcome = std::variant<TlsUpgraded, TlsUntrusted>;

class RdpReadHalf {
public:
    explicit RdpReadHalf(std::shared_ptr<RdpStream> s) : s_(std::move(s)) {}
    Task<TransportFrame> read_frame() { return rdp::read_frame(*s_); }
    Task<void> read_exact(std::span<std::uint8_t> buf) { return rdp::read_exact(*s_, buf); }
    Task<Bytes> read_der() { return rdp::read_der(*s_); }
    // Reads must run here (see RdpStream::executor).
    boost::asio::any_io_executor executor() const { return s_->executor(); }

private:
    std::shared_ptr<RdpStream> s_;
};

// Writers share it under the session's asynchronous mutex, one PDU at a time;
// a write made off the reading half's executor is carried onto it.
class RdpWriteHalf {
public:
    explicit RdpWriteHalf(std::shared_ptr<RdpStream> s) : s_(std::move(s)) {}
    Task<void> send(ByteView bytes) { return rdp::send(*s_, bytes); }
    Task<void> shutdown() { return s_->shutdown(); }

private:
    std::shared_ptr<RdpStream> s_;
};

class RdpTransport {
public:
    // keepalive_secs 0: no TCP keep-alive.
    static Task<RdpTransport> connect(std::string host, std::uint16_t port, std::uint64_t timeout_secs,
                                      std::uint32_t keepalive_secs);

    Task<TlsOutcome> upgrade_tls(std::string server_name, bool accept_any,
                                 std::optional<std::string> trusted_fingerprint);
    Task<void> send(ByteView bytes) { return rdp::send(stream_, bytes); }
    Task<Bytes> read_x224() { return rdp::read_x224(stream_); }
    Task<TransportFrame> read_frame() { return rdp::read_frame(stream_); }
    Task<Bytes> read_bytes(std::size_t n) { return rdp::read_bytes(stream_, n); }
    Task<Bytes> read_terminated() { return rdp::read_terminated(stream_); }
    Task<Bytes> read_der() { return rdp::read_der(stream_); }
    RdpStream& stream() noexcept { return stream_; }
    // Consumes the transport.
    static std::pair<RdpReadHalf, RdpWriteHalf> split(RdpTransport&& t);

private:
    explicit RdpTransport(RdpStream s) : stream_(std::move(s)) {}
    RdpStream stream_;
};

}  // namespace velmora::rdp
