// One SSH client connection over a connected stream socket. A libssh session
// is not thread-safe, so one owner thread drives the session and every channel
// on it: callers post work to that thread and await the result, channel output
// is queued for the reading task, and jump channels are bridged to a socket
// pair by the same thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace velmora {

struct SshClientConfig {
    std::string host;                       // for the library's messages only
    std::uint64_t keepalive_seconds = 0;    // 0: none
    long blocking_timeout_seconds = 30;     // bound of one blocking library call
};

struct SshHostKey {
    std::string algorithm;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string sha256;     // "SHA256:" + unpadded base64 of the key blob digest
};

// The end of a connection as the owner thread saw it.
struct SshDisconnect {
    bool by_peer = false;  // a disconnect message (or a clean end) from the server
    std::string reason;
};

// What a channel reader gets next.
struct SshChannelEvent {
    enum class Kind { Data, Eof, ExitStatus, Closed } kind = Kind::Closed;
    std::string bytes;
    int exit_status = 0;
};

class SshConnection;

// A forwarded-tcpip channel the server opens for a remote forward.
struct SshForwardedOpen {
    std::string address;  // the connected address, as the server names it
    std::uint32_t port = 0;
    std::string originator;
    std::uint32_t originator_port = 0;
};

// One channel of a connection; its reads and writes go through the owner thread.
class SshChannel {
public:
    struct State;
    SshChannel(std::shared_ptr<SshConnection> conn, std::shared_ptr<State> state);
    ~SshChannel();

    // The next output chunk (stdout and stderr alike), end of file, exit
    // status, or the channel's end (also when the connection ended).
    boost::asio::awaitable<SshChannelEvent> next();
    // Queues the bytes for the connection's thread, which writes them as the
    // peer's window allows; waits only while much is queued. A failure to
    // write shows at a later write or at `send_eof`, and breaks the stream.
    boost::asio::awaitable<void> write(std::string bytes);
    // After everything written before; fails when any of it could not go.
    boost::asio::awaitable<void> send_eof();
    boost::asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows);
    boost::asio::awaitable<void> request_exec(std::string command);
    // Starts a subsystem ("sftp") on a bare session channel.
    boost::asio::awaitable<void> request_subsystem(std::string name);
    // Closes the channel; harmless when it is already closed.
    boost::asio::awaitable<void> close();
    const std::shared_ptr<SshConnection>& connection() const { return conn_; }

private:
    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<State> state_;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
public:
    struct Core;
    using Session = ssh_session_struct*;

    // Takes the socket `fd` (closed with the connection, also on failure).
    static std::shared_ptr<SshConnection> adopt(int fd, SshClientConfig config);
    ~SshConnection();

    // Key exchange; the host key is then `server_key`. Cancelling the await
    // aborts the connection. With `limit`, the exchange fails once it has
    // taken that long (else the bound of one blocking call applies).
    boost::asio::awaitable<void> handshake(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    const SshHostKey& server_key() const;

    // Runs `fn` on the owner thread. Throws Error("SSH connection closed")
    // when the connection ended before it ran. With `abort_on_cancel`,
    // cancelling the await aborts the whole connection so that it returns soon.
    boost::asio::awaitable<void> run(std::function<void(Session)> fn, bool abort_on_cancel = false);

    // From now on the owner thread reads the socket (channels, keepalives,
    // the server's disconnect); before, the connection is idle.
    void start_pumping();
    bool is_closed() const;
    // Why an established connection ended, as its disconnect told; empty
    // while it runs.
    std::string end_reason() const;
    // Called once on the owner thread's side when an established connection
    // ends; runs on the runtime, not the owner thread.
    void on_disconnect(std::function<void(SshDisconnect)> fn);
    // Shuts the socket down: blocking calls fail at once.
    void abort();
    // Sends a disconnect (reason 11, by application) and ends the connection.
    boost::asio::awaitable<void> disconnect();

    // Session channel: with `term`, a pty of that size; with `shell` a shell;
    // with `subsystem` that subsystem. Errors carry the step's text prefix.
    struct SessionRequest {
        std::optional<std::string> term;
        std::uint32_t cols = 80, rows = 24;
        bool shell = false;
        std::optional<std::string> subsystem;
    };
    boost::asio::awaitable<std::shared_ptr<SshChannel>> open_session(SessionRequest request);
    // A direct-tcpip channel bridged to a new socket pair; returns the other
    // end of the pair (the caller owns it). Throws the library's error text.
    boost::asio::awaitable<int> open_direct_tcpip_bridge(std::string host, std::uint16_t port,
                                                         std::string originator);
    // A direct-tcpip channel read like a session channel (its data, EOF and
    // end through `next`). Throws the library's error text.
    boost::asio::awaitable<std::shared_ptr<SshChannel>> open_direct_tcpip(std::string host, std::uint32_t port,
                                                                          std::string originator,
                                                                          std::uint32_t originator_port);
    // Decides on every forwarded-tcpip channel the server opens. It runs on
    // the owner thread and must not block: a non-empty taker accepts the
    // channel and receives it, an empty one refuses it. Without a handler
    // every such channel is refused.
    using ForwardedTaker = std::function<void(std::shared_ptr<SshChannel>)>;
    using ForwardedHandler = std::function<ForwardedTaker(const SshForwardedOpen&)>;
    void on_forwarded_channel(ForwardedHandler handler);
    // Channels (bridges included) still open on the connection.
    std::size_t open_channels() const;

    const std::shared_ptr<Core>& core() const { return core_; }

private:
    explicit SshConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace velmora
