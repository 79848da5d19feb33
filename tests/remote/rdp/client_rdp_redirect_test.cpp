// Server redirection end to end: a proxy in front of xrdp (standard security
// at crypt level low, so the server's PDUs travel plain) slips a Server
// Redirection PDU into the stream once the session sends frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/redirection.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/frame_counter.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace client_rdp_redirect_test {

using namespace std::chrono_literals;
using velmora::test::run_async;

// The Server Redirection PDU on the I/O channel, as a TPKT frame. `length`
// overrides the address's byte count.
Bytes redirection_frame(std::uint32_t session_id, const std::string& address, std::optional<std::uint32_t> length) {
    WriteCursor text;
    text.write_utf16_le(address);
    text.write_u16_le(0);
    WriteCursor redir;
    redir.write_u16_le(0);       // pad
    redir.write_u16_le(0x0400);  // SEC_REDIRECTION_PKT
    redir.write_u16_le(0);
    redir.write_u32_le(session_id);
    redir.write_u32_le(redirection::LB_TARGET_NET_ADDRESS);
    redir.write_u32_le(length.value_or(std::uint32_t(text.length())));
    redir.write_slice(text.bytes());
    redir.write_slice(Bytes(8, 0));
    WriteCursor data;
    data.write_u32_le(0);  // basic security header, nothing encrypted
    data.write_u16_le(std::uint16_t(6 + redir.length()));
    data.write_u16_le(0x10 | 10);  // PDUTYPE_SERVER_REDIR_PKT
    data.write_u16_le(1002);
    data.write_slice(redir.bytes());
    // MCS Send Data Indication from the server channel on the I/O channel 1003.
    Bytes mcs = {0x02, 0xF0, 0x80, 26 << 2, 0x00, 0x01, 0x03, 0xEB, 0x70};
    mcs.push_back(std::uint8_t(0x80 | (data.length() >> 8)));
    mcs.push_back(std::uint8_t(data.length()));
    mcs.insert(mcs.end(), data.bytes().begin(), data.bytes().end());
    std::size_t total = 4 + mcs.size();
    Bytes frame = {0x03, 0x00, std::uint8_t(total >> 8), std::uint8_t(total)};
    frame.insert(frame.end(), mcs.begin(), mcs.end());
    return frame;
}

using velmora::test::read_exact;
using velmora::test::write_all;

// Forwards every connection on 127.0.0.1:port() to xrdp; on the connections
// it is told to, writes `inject` to the client after the first fast-path frame.
class RedirectingProxy {
public:
    RedirectingProxy(std::uint16_t upstream, Bytes inject, int connections_to_redirect)
        : inject_(std::move(inject)),
          left_(connections_to_redirect),
          relay_(upstream, velmora::test::relay_bytes, [this](int from, int to) { frames(from, to); }) {}
    std::uint16_t port() const { return relay_.port(); }
    int connections() const { return relay_.connections(); }

private:
    // Server to client, frame by frame, so that the PDU goes in between two.
    void frames(int from, int to) {
        bool redirect = left_.fetch_sub(1) > 0;
        Bytes f;
        for (;;) {
            f.assign(4, 0);
            if (!read_exact(from, f.data(), 2)) break;
            std::size_t len = 0;
            bool fast = (f[0] & 0x03) == 0;
            if (!fast) {
                if (!read_exact(from, f.data() + 2, 2)) break;
                len = std::size_t(f[2]) << 8 | f[3];
                f.resize(4);
            } else if (f[1] & 0x80) {
                if (!read_exact(from, f.data() + 2, 1)) break;
                len = std::size_t(f[1] & 0x7F) << 8 | f[2];
                f.resize(3);
            } else {
                len = f[1];
                f.resize(2);
            }
            std::size_t head = f.size();
            if (len < head) break;
            f.resize(len);
            if (!read_exact(from, f.data() + head, len - head) || !write_all(to, f.data(), f.size())) break;
            if (fast && redirect) {
                redirect = false;
                if (!write_all(to, inject_.data(), inject_.size())) break;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    Bytes inject_;
    std::atomic<int> left_;
    velmora::test::LoopbackRelay relay_;  // last: its threads use the members above
};

class ClientRdpRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
        server = std::make_unique<velmora::test::XrdpServer>(dir.path(), "rdp", "low");
        if (!server->ready()) GTEST_SKIP() << "xrdp peer: " << server->why_not();
        row.security = 0;  // standard RDP security
    }
    velmora::test::TempDir dir, data, dir_b;
    std::unique_ptr<velmora::test::XrdpServer> server;
    velmora::test::LogCapture log;
    std::shared_ptr<ClientRdp> client = ClientRdp::create();
    test::FrameCounter viewer;
    test::Row row;
};

TEST_F(ClientRdpRedirect, the_session_reopens_on_the_target_address) {
    RedirectingProxy proxy(server->port(), redirection_frame(0xabcd, "127.0.0.2", std::nullopt), 1);
    velmora::test::XrdpServer b(dir_b.path(), "rdp", "low", "", false, "DEBUG", "127.0.0.2", proxy.port());
    if (!b.ready()) GTEST_SKIP() << "xrdp on 127.0.0.2: " << b.why_not();
    row.port = proxy.port();
    run_async(client->open(test::context_of(row), viewer.on_event()));
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return log.count("[rdp] Rdp 会话重定向. 会话: 0x0000abcd") == 1; }, 15s));
    EXPECT_TRUE(velmora::test::eventually(
        [&] { return log.count(fmt::format("[rdp] Rdp 打开 [127.0.0.2:{}] 成功. 桌面: 800x600, 色深: 32",
                                           proxy.port())) == 1; },
        15s));
    EXPECT_TRUE(client->opened());
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(viewer.errors().empty()) << viewer.errors().front();
    run_async(client->close());
}

// The owner lets go of the object while its session runs: the redirection,
// which closes the reader that held the object, still has it to reopen with.
TEST_F(ClientRdpRedirect, a_redirection_keeps_its_object_when_the_owner_lets_go) {
    RedirectingProxy proxy(server->port(), redirection_frame(0xabcd, "127.0.0.2", std::nullopt), 1);
    velmora::test::XrdpServer b(dir_b.path(), "rdp", "low", "", false, "DEBUG", "127.0.0.2", proxy.port());
    if (!b.ready()) GTEST_SKIP() << "xrdp on 127.0.0.2: " << b.why_not();
    row.port = proxy.port();
    run_async(client->open(test::context_of(row), viewer.on_event()));
    std::weak_ptr<ClientRdp> weak = client;
    client.reset();
    EXPECT_TRUE(velmora::test::eventually(
        [&] { return log.count(fmt::format("[rdp] Rdp 打开 [127.0.0.2:{}] 成功. 桌面: 800x600, 色深: 32",
                                           proxy.port())) == 1; },
        15s));
    auto held = weak.lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->opened());
    run_async(held->close());
    EXPECT_TRUE(test::pipeline_threads_gone());
}

TEST_F(ClientRdpRedirect, a_server_that_redirects_forever_is_left_after_four) {
    RedirectingProxy proxy(server->port(), redirection_frame(7, "127.0.0.1", std::nullopt), 1000);
    row.port = proxy.port();
    run_async(client->open(test::context_of(row), viewer.on_event()));
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return log.count("[rdp] rdp 会话重定向失败: too many server redirections") == 1; }, 60s));
    EXPECT_EQ(log.count("[rdp] Rdp 会话重定向. 会话: 0x00000007"), 4u);
    EXPECT_EQ(proxy.connections(), 5);
    EXPECT_TRUE(velmora::test::eventually([&] { return !client->opened(); }));
    EXPECT_TRUE(test::pipeline_threads_gone());
}

TEST_F(ClientRdpRedirect, an_odd_address_length_ends_the_session_with_an_error) {
    RedirectingProxy proxy(server->port(), redirection_frame(7, "127.0.0.2", 7), 1);
    row.port = proxy.port();
    run_async(client->open(test::context_of(row), viewer.on_event()));
    ASSERT_TRUE(viewer.wait_error(15s));
    EXPECT_EQ(viewer.errors().front(), "invalid redirection string length: 7");
    EXPECT_TRUE(velmora::test::eventually([&] { return !client->opened(); }));
    EXPECT_TRUE(test::pipeline_threads_gone());
    EXPECT_EQ(log.count("[rdp] Rdp 会话重定向. 会话: 0x00000007"), 0u);
}

}  // namespace
}  // namespace velmora::rdp
