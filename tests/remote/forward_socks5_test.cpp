// Dynamic forwards: a SOCKS5 server on the rule's port whose connections are
// direct-tcpip channels through a real sshd, and what it refuses.
#include <gtest/gtest.h>

#include "forward_fixture.hpp"

namespace velmora::test {
namespace forward_socks5_test {

// Takes ints so that values such as 0xff and the halves of a port need no casts. The string keeps
// zero bytes, at which a plain literal would be cut off.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}
// SOCKS sends ports with the high byte first: 1080 becomes 4 and 56, as 4 * 256 + 56 = 1080.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xff}); }

// The success reply: version 5, code 0, a reserved byte, address type 1 (IPv4), then four address
// bytes and two port bytes, all zero. That makes 10 bytes.
const std::string kSuccess = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

class Socks5Test : public ForwardTest {
protected:
    // Returns the port through a parameter because the gtest ASSERT macros need a void function. A
    // failed assertion leaves only this method, and the caller's port then stays 0.
    void start(std::uint16_t& port) {
        trust(sshd);
        auto id = device_for(sshd);
        auto r = rule(id, 2, 0, 0);
        run_async(manager->start_rule(r));
        ASSERT_EQ(status(r.id), 1) << failure(r.id);
        port = static_cast<std::uint16_t>(started_port(r.id));
    }
    Sshd sshd;
    EchoServer echo;
};

TEST_F(Socks5Test, connect_requests_reach_their_destination) {
    REQUIRE_SSHD(sshd);
    std::uint16_t port = 0;
    start(port);
    // The domain request puts the length 9 in front of "localhost". The third request differs from
    // the first only in its reserved byte, 7 instead of 0, which the server must overlook.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"IPv4", bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port())},
        {"domain name", bytes({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port())},
        {"non-zero reserved byte", bytes({5, 1, 7, 1, 127, 0, 0, 1}) + port_bytes(echo.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        // A greeting without "no authentication" still gets it; the payload
        // sent together with the request follows the success reply.
        client.send(bytes({5, 1, 2}));
        EXPECT_EQ(client.read(2), bytes({5, 0}));
        client.send(c.request + "payload");
        // Reads just the 10 bytes of the reply, so that the payload that follows is left for the
        // next read.
        EXPECT_EQ(client.read(10), kSuccess);
        EXPECT_EQ(client.read(7), "payload");
        client.send("more");
        EXPECT_EQ(client.read(4), "more");
    }
}

TEST_F(Socks5Test, refusals_end_only_that_client) {
    REQUIRE_SSHD(sshd);
    std::uint16_t port = 0;
    start(port);
    velmora::test::ClosedPort refused;
    auto refused_port = refused.port();
    // In the answers, 5, 0 is the method selection and the byte after the next 5 is the reply
    // code: 7 for a refused command, 8 for an unknown address type, 1 for a failed connection. An
    // answer of 5, 0 alone means a close without a reply, and an empty one a close before the
    // selection.
    struct Case {
        const char* name;
        std::string send;
        std::string answer;  // everything the client gets before the close
    } cases[] = {
        {"SOCKS4 client", bytes({4, 1}) + port_bytes(echo.port()) + bytes({127, 0, 0, 1, 0}), ""},
        {"garbage", "GET / HTTP/1.1\r\n\r\n", ""},
        {"request of another version", bytes({5, 1, 0}) + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0})},
        {"BIND", bytes({5, 1, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"UDP ASSOCIATE", bytes({5, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
         bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"address type 2", bytes({5, 1, 0}) + bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
         bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"name that is not UTF-8", bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), bytes({5, 0})},
        {"destination that refuses", bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(refused_port),
         bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"client that leaves after the method selection", bytes({5, 1, 0}), bytes({5, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.send);
        // The other clients keep their sending side open, so there the server has to end the
        // connection of its own accord.
        if (std::string(c.name).starts_with("client that leaves")) client.finish_sending();
        bool ended = false;
        EXPECT_EQ(client.read_to_end(&ended), c.answer);
        EXPECT_TRUE(ended);
    }
    // The listener serves on.
    Client client(port);
    client.send(bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
    // Greeting and request went out in one write, so both answers are read together: 2 bytes of
    // method selection and 10 of success.
    EXPECT_EQ(client.read(12), bytes({5, 0}) + kSuccess);
}

}  // namespace
}  // namespace velmora::test
