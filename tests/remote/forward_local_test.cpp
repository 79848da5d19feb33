// Local forwards and the rule lifecycle against a real sshd: conversations
// through direct-tcpip channels, live status and window messages, failed
// starts, conversations that fail alone, and the rule passes.
#include <gtest/gtest.h>

#include <thread>

#include "forward_fixture.hpp"
#include "remote/forward/client_forward.hpp"

namespace velmora::test {
namespace forward_local_test {

TEST_F(ForwardTest, local_forward_carries_a_conversation_and_reports_its_status) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    auto r = rule(id, 0, 0, echo.port());

    run_async(manager->start_rule(r));
    EXPECT_EQ(status(r.id), 1);
    EXPECT_EQ(window->types(r.id), (std::vector<int>{70}));
    EXPECT_FALSE(window->of(r.id, 73).empty());  // the connection open's steps
    int port = started_port(r.id);
    ASSERT_GT(port, 0);  // bind port 0: the port the system chose
    EXPECT_TRUE(manager->is_running(r.id));

    {
        // The client ends its sending side: the target sees the end, and the
        // answer still comes back before the conversation closes. Several
        // channel windows' worth, read while it is sent.
        Client c(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(c.connected());
        std::string big(8 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
        std::thread sender([&] {
            c.send("hello ");
            c.send(big);
            c.finish_sending();
        });
        bool ended = false;
        auto back = c.read_to_end(&ended);
        sender.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(back.size(), big.size() + 6);
        EXPECT_TRUE(back == "hello " + big);
    }
    {
        // Bytes sent at once, before the channel is open, are not lost.
        Client c(static_cast<std::uint16_t>(port));
        c.send("early bytes");
        EXPECT_EQ(c.read(11), "early bytes");
    }

    // A conversation still open when the rule stops is closed with it.
    Client live(static_cast<std::uint16_t>(port));
    live.send("live");
    EXPECT_EQ(live.read(4), "live");

    run_async(manager->stop_rule(r.id));
    bool live_ended = false;
    live.read_to_end(&live_ended);
    EXPECT_TRUE(live_ended);
    EXPECT_EQ(status(r.id), 0);
    EXPECT_EQ(window->types(r.id), (std::vector<int>{70, 71}));
    EXPECT_FALSE(manager->is_running(r.id));
    EXPECT_FALSE(port_accepts(static_cast<std::uint16_t>(port)));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
}

TEST_F(ForwardTest, starting_a_running_rule_again_moves_it_to_its_new_port) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    auto r = rule(id, 0, free_port(), echo.port());
    run_async(manager->start_rule(r));
    int first = started_port(r.id);
    ASSERT_EQ(first, r.bind_port);

    r.bind_port = free_port();
    run_async(manager->sync_rule(r));
    EXPECT_EQ(started_port(r.id), r.bind_port);
    EXPECT_FALSE(port_accepts(static_cast<std::uint16_t>(first)));
    Client c(static_cast<std::uint16_t>(r.bind_port));
    c.send("moved");
    EXPECT_EQ(c.read(5), "moved");
    EXPECT_EQ(manager->running_count(), 1u);
    EXPECT_EQ(factory->counts().channels, 1u);  // one anchor: the old one was released
    run_async(manager->stop_rule(r.id));
}

TEST_F(ForwardTest, failed_starts_end_in_status_2_with_their_text) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    std::uint16_t busy_port = 0;
    int busy = bind_loopback(busy_port);
    ::listen(busy, 1);
    auto busy_text = [&](const char* what) {
        return std::string(what) + " on 127.0.0.1:" + std::to_string(busy_port) + ": Address already in use";
    };
    struct Case {
        const char* name;
        std::string device;
        std::int8_t kind;
        std::int32_t bind_port;
        std::string expected;
    } cases[] = {
        {"kind 3", id, 3, 0, "invalid forward kind: 3"},
        {"kind -1", id, -1, 0, "invalid forward kind: -1"},
        {"no device row", "no-such-device", 0, 0, "device not found for device_id: no-such-device"},
        {"local port in use", id, 0, busy_port, busy_text("forward failed to listen locally")},
        {"dynamic port in use", id, 2, busy_port, busy_text("forward failed to start dynamic listener")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rule(c.device, c.kind, c.bind_port, echo.port());
        run_async(manager->start_rule(r));
        EXPECT_EQ(status(r.id), 2);
        EXPECT_EQ(window->types(r.id), (std::vector<int>{72}));
        EXPECT_EQ(failure(r.id), c.expected);
        EXPECT_FALSE(manager->is_running(r.id));
        // The connection made for the start is released again.
        EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
    }
    ::close(busy);

    // A device without an SSH profile.
    entity::device::Model d;
    d.name = "bare";
    d.host = "127.0.0.1";
    auto bare = run(devices->insert(std::move(d))).read()->id;
    auto r = rule(bare, 0, 0, echo.port());
    run_async(manager->start_rule(r));
    EXPECT_EQ(failure(r.id), "ssh config not found for device_id: " + bare);

    // Low 16 bits of the stored port are used; the text shows the stored value.
    ClientForward forward("direct", factory);
    auto big = rule(id, 0, 65536 + busy_port, echo.port());
    int again = bind_loopback(busy_port);
    ::listen(again, 1);
    big.bind_port = 65536 + busy_port;
    try {
        run_async(forward.start(big, run_async(manager->build_context(big)), manager->make_handler("direct")));
        ADD_FAILURE() << "started on a port in use";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "forward failed to listen locally on 127.0.0.1:" +
                                             std::to_string(65536 + busy_port) + ": Address already in use");
    }
    ::close(again);
    try {
        run_async(forward.start(big, run_async(manager->build_context(big)), manager->make_handler("direct")));
        ADD_FAILURE() << "started twice";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "forward already started");
    }
}

TEST_F(ForwardTest, a_failing_conversation_ends_alone) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    auto good = rule(id, 0, 0, echo.port());
    velmora::test::ClosedPort nothing;
    auto refused = rule(id, 0, 0, nothing.port());
    run_async(manager->start_rule(good));
    run_async(manager->start_rule(refused));
    auto port = static_cast<std::uint16_t>(started_port(good.id));

    // A target that refuses: the conversation is closed at once.
    {
        Client c(static_cast<std::uint16_t>(started_port(refused.id)));
        bool ended = false;
        EXPECT_EQ(c.read_to_end(&ended), "");
        EXPECT_TRUE(ended);
    }
    // A client that resets mid-transfer ends only its own conversation.
    Client steady(port);
    steady.send("one ");
    EXPECT_EQ(steady.read(4), "one ");
    {
        Client dropping(port);
        dropping.send(std::string(256 * 1024, 'x'));
        dropping.reset();
    }
    steady.send("two");
    EXPECT_EQ(steady.read(3), "two");
    Client later(port);
    later.send("three");
    EXPECT_EQ(later.read(5), "three");
    EXPECT_EQ(status(good.id), 1);
    EXPECT_EQ(status(refused.id), 1);
    EXPECT_EQ(window->types(good.id), (std::vector<int>{70}));
}

TEST_F(ForwardTest, rule_passes_start_enabled_rules_and_stops_report_each_rule) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    auto a = rule(id, 0, 0, echo.port());
    auto b = rule(id, 2, 0, 0);
    auto off = rule(id, 0, 0, echo.port(), false);
    auto broken = rule("gone-device", 0, 0, echo.port());

    run_async(manager->start_unstarted_enabled({}));
    EXPECT_EQ(status(a.id), 1);
    EXPECT_EQ(status(b.id), 1);
    EXPECT_EQ(status(off.id), 0);
    EXPECT_TRUE(window->of(off.id).empty());
    EXPECT_EQ(status(broken.id), 2);
    // A second pass passes over running rules and retries the failed one.
    run_async(manager->start_unstarted_enabled({}));
    EXPECT_EQ(window->types(a.id), (std::vector<int>{70}));
    EXPECT_EQ(window->types(broken.id), (std::vector<int>{72, 72}));

    // Saving a disabled rule reports it stopped, although it never ran.
    run_async(manager->sync_rule(off));
    EXPECT_EQ(window->types(off.id), (std::vector<int>{71}));

    // Deleting the device stops its forwards first; neither starts again.
    auto port_a = static_cast<std::uint16_t>(started_port(a.id));
    run_async(devices->delete_by_id(id));
    EXPECT_EQ(window->types(a.id), (std::vector<int>{70, 71}));
    EXPECT_EQ(window->types(b.id), (std::vector<int>{70, 71}));
    EXPECT_EQ(status(a.id), 0);
    EXPECT_EQ(status(b.id), 0);
    EXPECT_EQ(manager->running_count(), 0u);
    EXPECT_FALSE(port_accepts(port_a));
    EXPECT_TRUE(forwards->select_by_device(id).empty());
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace forward_local_test {

TEST_F(ForwardTest, a_forward_open_asks_the_windows_about_an_unknown_host_key) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    EchoServer echo;
    auto id = device_for(sshd);
    auto r = rule(id, 0, 0, echo.port());
    runtime::start();
    auto started = boost::asio::co_spawn(runtime::io(), manager->start_rule(r), boost::asio::use_future);

    // The prompt reaches every window as a step of the rule's open.
    nlohmann::json prompt;
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : window->of(r.id, 73)) {
            if (m["payload"]["step_type"] == 220) {
                prompt = m["payload"]["data"];
                return true;
            }
        }
        return false;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(prompt["sha256"], sshd.host_sha256());
    EXPECT_EQ(status(r.id), 0);
    run_async(factory->notify_auth_updated(prompt["request_id"], SshAuthAnswer::HostFingerprintTrustAlways));
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    started.get();
    EXPECT_EQ(status(r.id), 1);
    EXPECT_TRUE(known->find_by_host_port("127.0.0.1", sshd.port()));
    Client c(static_cast<std::uint16_t>(started_port(r.id)));
    c.send("trusted");
    EXPECT_EQ(c.read(7), "trusted");
    run_async(manager->stop_rule(r.id));
}

}  // namespace
}  // namespace velmora::test
