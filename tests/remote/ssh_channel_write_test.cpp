// Channel writes on one connection against a real sshd: a peer that stops
// reading shuts the channel's window, and a write that cannot go on for the
// connection's time-out fails instead of waiting for ever or losing bytes.
#include <gtest/gtest.h>

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "ssh_fixture.hpp"

namespace velmora::test {
namespace {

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

}  // namespace
}  // namespace velmora::test
