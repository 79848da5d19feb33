// Cancelling an open at the stages that can stall: the TCP connect and the
// SSH handshake with a server that never speaks. The open time-out is long,
// so only the cancel can end these opens with its own text.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ssh_fixture.hpp"

namespace velmora::test {
namespace ssh_cancel_test {

using Codes = std::vector<std::uint16_t>;

// A loopback listener; with `fill_backlog` its queue is full, so a connect
// hangs, else it accepts and keeps the connection without a word.
class StallingPeer {
public:
    explicit StallingPeer(bool fill_backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, fill_backlog ? 0 : 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (fill_backlog) {
            for (int i = 0; i < 3; ++i) {
                int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
                held_.push_back(c);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            acceptor_ = std::thread([this] {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) accepted_ = c;
            });
        }
    }
    ~StallingPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (accepted_ >= 0) ::close(accepted_);
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> held_;
    std::thread acceptor_;
    std::atomic<int> accepted_{-1};
};

TEST_F(SshTest, cancelling_an_open_that_stalls_ends_it_at_once) {
    struct Case {
        const char* name;
        bool fill_backlog;
        std::uint16_t cancel_after;  // the step the open is parked behind
        Codes steps;
    } cases[] = {
        {"during the TCP connect", true, 101, {100, 101}},
        {"during the SSH handshake", false, 103, {100, 101, 102, 103}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingPeer peer(c.fill_backlog);
        DeviceSetup setup;
        setup.port = peer.port();
        setup.user = "nobody";
        setup.timeout = 120;
        auto log = std::make_shared<StepLog>();
        std::string open_id = std::string("cancel-") + (c.fill_backlog ? "connect" : "handshake");
        std::thread canceller([&] {
            eventually([&] { return log->find(c.cancel_after).has_value(); });
            // Let the open settle into its wait before it is cancelled.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            factory->cancel_connect(open_id);
        });
        auto error = open_error(context(device(setup)), callback(log, 0, std::nullopt, open_id));
        canceller.join();
        EXPECT_EQ(error, "SSH open cancelled");
        auto codes = log->codes();
        ASSERT_GE(codes.size(), c.steps.size());
        EXPECT_EQ(Codes(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(c.steps.size())), c.steps);
        auto n = factory->counts();
        EXPECT_EQ(n.channels + n.shared + n.pending + n.inboxes + n.auth_requests, 0u);
    }
}

}  // namespace
}  // namespace velmora::test
