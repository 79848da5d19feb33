// Remote forwards: the server listens for the rule, and each connection it
// accepts comes back as a forwarded channel to the rule's local target, only
// ever through the connection that registered it.
#include <gtest/gtest.h>

#include "forward_fixture.hpp"
#include "remote/forward/forward_sink.hpp"
#include "remote/forward/forward_task.hpp"

namespace velmora::test {
namespace forward_remote_test {

// Runs the same start, use and stop cycle twice: once with a bind port picked beforehand and once
// with bind port 0, where the port is known only after the start.
TEST_F(ForwardTest, remote_forward_carries_a_conversation_back) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    struct Case {
        const char* name;
        std::int32_t bind_port;
    } cases[] = {{"fixed port", free_port()}, {"port chosen by the server", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rule(id, 1, c.bind_port, echo.port());
        run_async(manager->start_rule(r));
        ASSERT_EQ(status(r.id), 1) << failure(r.id);
        // A rule with bind port 0 does not say where to connect, so both cases take the port from
        // what the start reported and then compare it with the request.
        auto port = static_cast<std::uint16_t>(started_port(r.id));
        if (c.bind_port) {
            EXPECT_EQ(port, c.bind_port);
        } else {
            EXPECT_NE(port, 0);
        }
        // Three connections in turn over one started rule show that the listener outlives a
        // finished conversation. The number in the text makes a stale echo from an earlier round
        // fail the comparison.
        for (int i = 0; i < 3; ++i) {
            Client client(port);
            ASSERT_TRUE(client.connected());
            client.send("round trip " + std::to_string(i));
            // The echo must still arrive after the client has ended its sending side, and the end
            // of the stream must travel back as well, or ended stays false.
            client.finish_sending();
            bool ended = false;
            EXPECT_EQ(client.read_to_end(&ended), "round trip " + std::to_string(i));
            EXPECT_TRUE(ended);
        }
        run_async(manager->stop_rule(r.id));
        // The whole list is compared: one start (70) followed by one stop (71), with no failure
        // event between them.
        EXPECT_EQ(window->types(r.id), (std::vector<int>{70, 71}));
        // The server's listener is cancelled.
        EXPECT_TRUE(eventually([&] { return !port_accepts(port); }));
        run(forwards->delete_by_id(r.id));  // else the next stop's pass starts it again
    }
    // Polled rather than read once, so that a channel released after stop_rule has returned still
    // passes.
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
}

TEST_F(ForwardTest, remote_forward_to_a_target_that_refuses_serves_the_next_one) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    // Nothing is started on this port. The server can accept the forwarded connection, but the
    // connection to the local target is refused.
    auto target = free_port();
    auto r = rule(id, 1, 0, target);
    run_async(manager->start_rule(r));
    ASSERT_EQ(status(r.id), 1) << failure(r.id);
    auto port = static_cast<std::uint16_t>(started_port(r.id));
    {
        Client client(port);
        bool ended = false;
        // The refusal reaches the remote client as a stream that ends without a byte, not as one
        // that stays open.
        EXPECT_EQ(client.read_to_end(&ended), "");
        EXPECT_TRUE(ended);
    }
    // One failed target connection must not turn the rule to status 2; it stays started until
    // stop_rule.
    EXPECT_EQ(status(r.id), 1);
    run_async(manager->stop_rule(r.id));
}

TEST_F(ForwardTest, a_server_that_refuses_the_remote_listener_fails_the_start) {
    // With AllowTcpForwarding set to local, sshd denies requests for remote listeners while logins
    // still work, so the failure comes from the listen request and not from the connection.
    Sshd sshd("Match all\nAllowTcpForwarding local");
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    auto r = rule(id, 1, 70000, 1);
    run_async(manager->start_rule(r));
    EXPECT_EQ(status(r.id), 2);
    // Only the prefix is fixed. The reason behind the last colon is left open and printed when the
    // check fails.
    EXPECT_TRUE(failure(r.id).starts_with("forward failed to listen remotely on 127.0.0.1:70000: ")) << failure(r.id);
    // The start had already connected when the listen request failed, so it has to give its
    // channel and shared connection back itself.
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
}

// Works on the factory's table of forwards directly, with two connections to the same server and
// no listener, so that only the lookup key is under test.
TEST_F(ForwardTest, forwarded_channels_reach_only_their_own_connections_sinks) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto a = device_for(sshd, "a", {}, false);
    auto b = device_for(sshd, "b", {}, false);
    auto open = [&](const std::string& device) {
        auto log = std::make_shared<StepLog>();
        return run_async(factory->connect(context(device), callback(log), 2, SshChannelKind::Anchor));
    };
    auto sa = open(a);
    auto sb = open(b);
    // A precondition for the rest: if both devices shared one connection, the lookups below could
    // not tell them apart.
    ASSERT_NE(sa.connection, sb.connection);
    auto tasks = std::make_shared<ConnTasks>();
    factory->register_forward(sa.connection, "127.0.0.1", 4000, ForwardSink{"127.0.0.1", 22, tasks});
    EXPECT_TRUE(factory->lookup_forward(*sa.connection, "127.0.0.1", 4000));
    EXPECT_FALSE(factory->lookup_forward(*sb.connection, "127.0.0.1", 4000));
    EXPECT_FALSE(factory->lookup_forward(*sa.connection, "localhost", 4000));
    // The other connection's forward under the same address and port is its own.
    factory->register_forward(sb.connection, "127.0.0.1", 4000, ForwardSink{"127.0.0.1", 23, tasks});
    EXPECT_EQ(factory->lookup_forward(*sa.connection, "127.0.0.1", 4000)->target_port, 22);
    EXPECT_EQ(factory->lookup_forward(*sb.connection, "127.0.0.1", 4000)->target_port, 23);
    // Removing the entry of one connection must leave the entry with the same address and port on
    // the other one in place.
    factory->deregister_forward(*sb.connection, "127.0.0.1", 4000);
    EXPECT_TRUE(factory->lookup_forward(*sa.connection, "127.0.0.1", 4000));
    EXPECT_FALSE(factory->lookup_forward(*sb.connection, "127.0.0.1", 4000));
    run_async(factory->close(sa.channel_id));
    run_async(factory->close(sb.channel_id));
}

}  // namespace
}  // namespace velmora::test
