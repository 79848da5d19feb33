// Channel writes on one connection against a real sshd: a peer that stops
// reading shuts the channel's window, and a write that cannot go on for the
// connection's time-out fails instead of waiting for ever or losing bytes.
#include <gtest/gtest.h>

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "core/error.hpp"
#include "ssh_fixture.hpp"

namespace velmora::test {
namespace ssh_channel_write_test {

namespace asio = boost::asio;

// A logged-in connection to `sshd` whose blocking calls give up after `timeout`.
std::shared_ptr<SshConnection> log_in(const Sshd& sshd, long timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(sshd.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw Error("no connection to sshd");
    }
    SshClientConfig config;
    config.host = "127.0.0.1";
    config.blocking_timeout_seconds = timeout;
    auto conn = SshConnection::adopt(fd, config);
    run_async(conn->handshake());
    auto key_text = sshd.client_private_key();
    auto user = sshd.user();
    std::function<void(SshConnection::Session)> auth = [&](SshConnection::Session s) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
            throw Error("key import failed");
        }
        int rc = ssh_userauth_publickey(s, user.c_str(), key);
        ssh_key_free(key);
        if (rc != SSH_AUTH_SUCCESS) throw Error("log-in refused");
    };
    run_async(conn->run(std::move(auth)));
    conn->start_pumping();
    return conn;
}

TEST(SshChannelWrite, a_window_that_stays_shut_fails_the_write_after_the_time_out) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    // A target that is never accepted: the kernel completes its connections
    // and buffers what arrives, then stops taking more.
    std::uint16_t port = 0;
    int silent = bind_loopback(port);
    ASSERT_EQ(::listen(silent, 4), 0);
    auto conn = log_in(sshd, 1);
    auto channel = run_async(conn->open_direct_tcpip("127.0.0.1", port, "127.0.0.1", 0));

    std::string chunk(256 * 1024, 'w');
    std::size_t written = 0;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    while (written < (1u << 30)) {
        try {
            run_async(channel->write(chunk));
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
        written += chunk.size();
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "channel write incomplete") << written << " bytes taken";
    EXPECT_GE(waited, std::chrono::seconds(1));
    // The target reads again and the window opens, but the stream has a
    // gap: it stays broken.
    int target = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(target, 0);
    std::thread drain([target] {
        char buf[65536];
        while (::recv(target, buf, sizeof buf, 0) > 0) {
        }
    });
    EXPECT_THROW(run_async(channel->write("more")), std::exception);
    EXPECT_THROW(run_async(channel->send_eof()), std::exception);

    run_async(channel->close());
    run_async(conn->disconnect());
    drain.join();
    ::close(target);
    ::close(silent);
}

// What a jump bridge carries: byte `i` of the stream.
char pattern(std::size_t i) { return static_cast<char>(i % 251); }

TEST(SshChannelWrite, a_jump_bridge_whose_peer_stops_reading_holds_up_no_other_channel) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    // The device behind the jump host takes its connection and reads nothing
    // until told to.
    std::uint16_t port = 0;
    int device = bind_loopback(port);
    int small = 4096;
    ::setsockopt(device, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::listen(device, 4), 0);
    // A blocking wait for the bridge's window would hold the connection this long.
    auto conn = log_in(sshd, 60);
    int bridge = run_async(conn->open_direct_tcpip_bridge("127.0.0.1", port, "127.0.0.1"));
    int peer = ::accept(device, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // Far more than the windows and buffers on the way hold.
    constexpr std::size_t kTotal = 32u << 20;
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        std::string chunk(64 * 1024, '\0');
        std::size_t at = 0;
        while (at < kTotal) {
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
            auto n = ::send(bridge, chunk.data(), std::min(chunk.size(), kTotal - at), MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
            written = at;
        }
    });
    // Stalled: nothing more goes in for a second.
    std::size_t seen = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto before = written.load();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            seen = written.load();
            return seen == before && seen < kTotal;
        },
        std::chrono::seconds(60)));

    // Another channel of the same connection is served meanwhile.
    auto exec = [](std::shared_ptr<SshConnection> conn) -> asio::awaitable<std::string> {
        auto channel = co_await conn->open_session({});
        co_await channel->request_exec("echo served");
        std::string out;
        for (;;) {
            auto ev = co_await channel->next();
            if (ev.kind == SshChannelEvent::Kind::Closed) break;
            out += ev.bytes;
        }
        co_return out;
    };
    auto served = asio::co_spawn(runtime::io(), exec(conn), asio::use_future);
    ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the connection was held up by the bridge";
    EXPECT_EQ(served.get(), "served\n");

    // The device reads again: every byte arrives, in order, then the end.
    std::thread closer([&] {
        writer.join();
        ::close(bridge);
    });
    std::string got;
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = ::recv(peer, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    closer.join();
    EXPECT_EQ(got.size(), kTotal);
    std::size_t wrong = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != pattern(i)) {
            wrong = i;
            break;
        }
    }
    EXPECT_EQ(wrong, got.size()) << "the stream differs from byte " << wrong;
    run_async(conn->disconnect());
    ::close(peer);
    ::close(device);
}

}  // namespace
}  // namespace velmora::test
