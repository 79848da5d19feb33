// The Engine.IO / Socket.IO wire protocol at the packet level: ordering,
// heartbeats, the send queue bound, binary over polling and namespaces.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "app/http/socket_io.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "core/error.hpp"
#include "http_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace socket_io_protocol_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Records what the endpoint delivers; echoes messages unless told not to.
class Recorder : public http::SocketListener {
public:
    asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        {
            std::lock_guard lock(mu);
            events.push_back("connect");
            sockets.push_back(socket);
        }
        for (int i = 0; i < emits_on_connect; ++i) {
            try {
                socket->emit("msg", std::to_string(i));
            } catch (const Error& e) {
                std::lock_guard lock(mu);
                events.push_back(std::string("emit failed: ") + e.what());
            }
        }
        co_return;
    }
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        // Uneven handling times must not reorder one socket's messages.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(std::rand() % 2000));
        co_await pause.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(mu);
            events.push_back("msg " + msg.data + (msg.attachments.empty() ? "" : " +" + std::to_string(msg.attachments.size())));
        }
        if (echo) {
            if (msg.attachments.empty()) socket->emit("msg", msg.data);
            else socket->emit_binary("msg", msg.data, std::move(msg.attachments));
        }
    }
    asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket>) override {
        std::lock_guard lock(mu);
        events.push_back("disconnect");
        co_return;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return events;
    }

    std::mutex mu;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<WsSocket>> sockets;
    bool echo = true;
    int emits_on_connect = 0;
};

class SocketIoProtocol : public ::testing::Test {
protected:
    void start(http::SocketIoOptions options = {}) {
        fixture.socket_io = std::make_shared<http::SocketIoEndpoint>(options);
        fixture.socket_io->set_listener(recorder);
        fixture.warmup->ready = true;
        fixture.start(nullptr);
    }

    // A WebSocket-only client, connected to the namespace.
    struct WsClient {
        asio::io_context io;
        websocket::stream<tcp::socket> ws{io};
        std::string read() {
            beast::flat_buffer buffer;
            ws.read(buffer);
            return beast::buffers_to_string(buffer.data());
        }
        void send(const std::string& text, bool binary = false) {
            ws.binary(binary);
            ws.write(asio::buffer(text));
        }
    };
    std::unique_ptr<WsClient> ws_open(const std::string& target) {
        auto client = std::make_unique<WsClient>();
        client->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
        client->ws.handshake("127.0.0.1:" + std::to_string(fixture.port()), target);
        return client;
    }
    std::unique_ptr<WsClient> ws_connect() {
        auto client = ws_open("/socket.io/?EIO=4&transport=websocket");
        auto open = client->read();
        EXPECT_EQ(open.substr(0, 1), "0");
        auto handshake = nlohmann::json::parse(open.substr(1));
        EXPECT_EQ(handshake["upgrades"], nlohmann::json::array());
        client->send("40");
        auto ack = client->read();
        EXPECT_EQ(ack.substr(0, 2), "40") << ack;
        return client;
    }

    std::string polling(const std::string& method, const std::string& sid, const std::string& body = {}) {
        std::string target = "/socket.io/?EIO=4&transport=polling" + (sid.empty() ? "" : "&sid=" + sid);
        auto reply = http_request(fixture.port(), method, target, {{"Content-Type", "text/plain;charset=UTF-8"}}, body);
        return std::to_string(reply.status) + " " + reply.body;
    }

    // Upgrades polling session `sid` to a WebSocket that has carried a message.
    std::unique_ptr<WsClient> upgrade(const std::string& sid) {
        auto owner = ws_open("/socket.io/?EIO=4&transport=websocket&sid=" + sid);
        owner->send("2probe");
        EXPECT_EQ(owner->read(), "3probe");
        owner->send("5");
        owner->send("42[\"msg\",\"upgraded\"]");
        EXPECT_EQ(owner->read(), "42[\"msg\",\"upgraded\"]");
        return owner;
    }

    // A long-polling session connected to the namespace, its connect acknowledged.
    std::string polling_session() {
        auto open = polling("GET", "");
        auto sid = nlohmann::json::parse(open.substr(5))["sid"].get<std::string>();
        EXPECT_EQ(polling("POST", sid, "40"), "200 ok");
        EXPECT_EQ(polling("GET", sid).substr(0, 7), "200 40{");
        return sid;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    ServerFixture fixture;
};

TEST_F(SocketIoProtocol, delivers_one_sockets_messages_in_arrival_order) {
    start();
    auto client = ws_connect();
    for (int i = 0; i < 40; ++i) client->send("42[\"msg\"," + std::to_string(i) + "]");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(client->read(), "42[\"msg\"," + std::to_string(i) + "]");
    auto events = recorder->snapshot();
    ASSERT_EQ(events.size(), 41u);
    EXPECT_EQ(events[0], "connect");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(events[i + 1], "msg " + std::to_string(i));
}

TEST_F(SocketIoProtocol, passes_the_event_argument_as_raw_json_and_ignores_other_events) {
    start();
    recorder->echo = false;
    auto client = ws_connect();
    client->send(R"(42["other",1])");
    client->send(R"(42["msg"])");
    client->send(R"(42["msg", {"type":22 ,"a":"x"}, 9])");
    client->send(R"(4217["msg","acked"])");
    client->send(R"(42["m\u0073g","escaped name"])");
    // Brackets, commas and quotes inside strings do not end an element.
    const std::string nested = R"({"k":"]},[\"\\","n":[-0.5e+3,[],{}],"u":"\ud83d\ude00 é"})";
    client->send("42[\"msg\"," + nested + " ]");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().size() == 6; }));
    EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"connect", "msg ", R"(msg {"type":22 ,"a":"x"})",
                                                              R"(msg "acked")", R"(msg "escaped name")",
                                                              "msg " + nested}));
}

TEST_F(SocketIoProtocol, closes_a_session_on_malformed_packets_and_goes_on_serving) {
    start();
    // Each JSON fault that a scan for the elements alone would let through.
    for (std::string bad : {"42not json", "9", "", "45-[\"msg\"]", "451-[\"msg\"]", R"(42["msg",1,])", R"(42["msg",01])",
                            R"(42["msg",1.])", R"(42["msg",-])", R"(42["msg",tru])", R"(42["msg","\x"])",
                            R"(42["msg","\ud800"])", R"(42["msg","\udc00"])", R"(42["msg","\u12g4"])",
                            "42[\"msg\",\"tab\there\"]", R"(42["msg",{"a"}])", R"(42["msg",{"a":1,}])",
                            R"(42["msg",[1}])", R"(42["msg","a)", R"(42["msg",1]x)", R"(42{"msg":1})"}) {
        SCOPED_TRACE(bad);
        auto client = ws_connect();
        client->send(bad);
        if (bad.rfind("451-", 0) == 0) client->send("42[\"msg\",1]");  // text where an attachment is due
        beast::flat_buffer buffer;
        beast::error_code ec;
        client->ws.read(buffer, ec);
        EXPECT_TRUE(ec) << beast::buffers_to_string(buffer.data());
    }
    auto client = ws_connect();
    client->send("42[\"msg\",\"still here\"]");
    EXPECT_EQ(client->read(), "42[\"msg\",\"still here\"]");
}

TEST_F(SocketIoProtocol, echoes_binary_attachments_over_websocket) {
    start();
    auto client = ws_connect();
    client->send(R"(451-["msg",{"type":81,"payload":{"_placeholder":true,"num":0}}])");
    client->send(std::string("\x00\x01\xff", 3), true);
    EXPECT_EQ(client->read(), R"(451-["msg",{"type":81,"payload":{"_placeholder":true,"num":0}}])");
    EXPECT_EQ(client->read(), std::string("\x00\x01\xff", 3));
    EXPECT_TRUE(client->ws.got_binary());
}

TEST_F(SocketIoProtocol, carries_binary_as_base64_over_polling) {
    start();
    auto open = polling("GET", "");
    ASSERT_EQ(open.substr(0, 5), "200 0");
    auto sid = nlohmann::json::parse(open.substr(5))["sid"].get<std::string>();
    EXPECT_EQ(polling("POST", sid, "40"), "200 ok");
    EXPECT_EQ(polling("GET", sid).substr(0, 7), "200 40{");
    EXPECT_EQ(polling("POST", sid, "451-[\"msg\",{\"_placeholder\":true,\"num\":0}]\x1e" "bAAH/"), "200 ok");
    EXPECT_EQ(polling("GET", sid), "200 451-[\"msg\",{\"_placeholder\":true,\"num\":0}]\x1e" "bAAH/");
    EXPECT_EQ(polling("POST", sid, "1"), "200 ok");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().back() == "disconnect"; }));
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
    EXPECT_EQ(polling("GET", sid), R"(400 {"code":1,"message":"Session ID unknown"})");
}

TEST_F(SocketIoProtocol, answers_engine_errors) {
    start();
    EXPECT_EQ(polling("GET", "nope"), R"(400 {"code":1,"message":"Session ID unknown"})");
    auto reply = http_request(fixture.port(), "GET", "/socket.io/?EIO=3&transport=polling");
    EXPECT_EQ(reply.body, R"({"code":5,"message":"Unsupported protocol version"})");
    reply = http_request(fixture.port(), "GET", "/socket.io/?EIO=4&transport=carrier-pigeon");
    EXPECT_EQ(reply.body, R"({"code":0,"message":"Transport unknown"})");
    reply = http_request(fixture.port(), "POST", "/socket.io/?EIO=4&transport=polling", {}, "40");
    EXPECT_EQ(reply.body, R"({"code":2,"message":"Bad handshake method"})");
}

TEST_F(SocketIoProtocol, refuses_other_namespaces) {
    start();
    auto open = polling("GET", "");
    auto sid = nlohmann::json::parse(open.substr(5))["sid"].get<std::string>();
    EXPECT_EQ(polling("POST", sid, "40/admin,"), "200 ok");
    EXPECT_EQ(polling("GET", sid), R"(200 44/admin,{"message":"Invalid namespace"})");
    EXPECT_EQ(recorder->snapshot(), std::vector<std::string>{});
}

TEST_F(SocketIoProtocol, closes_a_session_whose_pongs_stop) {
    http::SocketIoOptions options;
    options.ping_interval = 50ms;
    options.ping_timeout = 50ms;
    start(options);
    auto client = ws_connect();
    // Answer the first ping, then fall silent.
    EXPECT_EQ(client->read(), "2");
    client->send("3");
    EXPECT_EQ(client->read(), "2");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().back() == "disconnect"; }));
    beast::flat_buffer buffer;
    beast::error_code ec;
    client->ws.read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
}

TEST_F(SocketIoProtocol, refuses_sends_beyond_the_queue_bound) {
    http::SocketIoOptions options;
    options.send_queue_limit = 4;
    start(options);
    recorder->emits_on_connect = 5;
    // Over polling nothing drains the queue until the next poll.
    auto open = polling("GET", "");
    auto sid = nlohmann::json::parse(open.substr(5))["sid"].get<std::string>();
    EXPECT_EQ(polling("POST", sid, "40"), "200 ok");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().size() == 2; }));
    EXPECT_EQ(recorder->snapshot().back(), "emit failed: send queue full");
    auto queued = polling("GET", sid);
    EXPECT_EQ(queued.substr(0, queued.find("40{")),
              "200 42[\"msg\",0]\x1e" "42[\"msg\",1]\x1e" "42[\"msg\",2]\x1e" "42[\"msg\",3]\x1e");
}

// Broadcasts that may be held for a few milliseconds go out in the order
// they were queued among those that may not, byte for byte, with nothing
// after them to push them out; a full queue drops them without an error,
// logged once for a run of drops.
TEST_F(SocketIoProtocol, held_broadcasts_keep_their_order_and_a_full_queue_drops_them_quietly) {
    http::SocketIoOptions options;
    options.send_queue_limit = 8;
    start(options);
    auto manager = std::make_shared<WsManager>();
    fixture.socket_io->set_listener(std::make_shared<ToManager>(manager));
    auto client = ws_connect();
    ASSERT_TRUE(eventually([&] { return manager->room_size(WsManager::kAllRoom) == 1; }));
    auto held = [&](int i) {
        manager->broadcast_with(WsManager::kAllRoom, 74, "d\"1", [i](std::string& out) { out += std::to_string(i); },
                                true);
    };
    auto expected = [](int type, std::string_view session, int i) {
        return "42[\"msg\",{\"type\":" + std::to_string(type) + ",\"session_id\":" + std::string(session) +
               ",\"payload\":" + std::to_string(i) + "}]";
    };
    for (int i = 0; i < 9; ++i) {
        if (i % 3 == 2) manager->broadcast_text(WsManager::kAllRoom, 5, "t", std::to_string(i));
        else held(i);
        // Read as they come so the small queue never fills.
        if (i % 3 == 2) {
            for (int k = i - 2; k <= i; ++k) {
                EXPECT_EQ(client->read(), k % 3 == 2 ? expected(5, "\"t\"", k) : expected(74, R"("d\"1")", k));
            }
        }
    }
    held(9);
    held(10);
    EXPECT_EQ(client->read(), expected(74, R"("d\"1")", 9));
    EXPECT_EQ(client->read(), expected(74, R"("d\"1")", 10));
    manager->broadcast_with(WsManager::kAllRoom, 74, "e", [](std::string&) {}, true);
    EXPECT_EQ(client->read(), R"(42["msg",{"type":74,"session_id":"e","payload":null}])");
    client.reset();
    ASSERT_TRUE(eventually([&] { return manager->room_size(WsManager::kAllRoom) == 0; }));

    // Over polling nothing drains the queue until the next poll.
    auto sid = polling_session();
    ASSERT_TRUE(eventually([&] { return manager->room_size(WsManager::kAllRoom) == 1; }));
    LogCapture log;
    for (int i = 0; i < 11; ++i) held(i);
    std::size_t warned = 0;
    for (const auto& line : log.lines()) warned += line.find("send queue full") != std::string::npos;
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(log.count("[ws] 房间推送失败 room=__all__ type=74: send queue full (1 dropped)"), 1u);
    std::string queued;
    for (int i = 0; i < 8; ++i) queued += expected(74, R"("d\"1")", i) + "\x1e";
    queued.pop_back();
    EXPECT_EQ(polling("GET", sid), "200 " + queued);
}

// On "go", rounds of a packet queued for the writer (one it may hold, or one
// it sends at once) and then a byte of output, with pauses that let the
// queue drain and the output find the writer idle.
class QueuedThenOutput : public http::SocketListener {
public:
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage) override {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < kRounds; ++i) {
            if (i % 2 == 0) {
                std::string packet = socket->new_packet("msg", 64);
                const auto begin = packet.size();
                packet += "\"held " + std::to_string(i) + "\"";
                socket->queue_packet("msg", packet, begin, true);
            } else {
                socket->emit("msg", "\"now " + std::to_string(i) + "\"");
            }
            co_await manager->send_bytes_wait(socket, 3, "t1", std::string(1, static_cast<char>('a' + i)));
            pause.expires_after(std::chrono::milliseconds(i % 3 * 5));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    static constexpr int kRounds = 20;
    std::shared_ptr<WsManager> manager = std::make_shared<WsManager>();
};

// Output never overtakes a packet queued before it, held or not.
TEST_F(SocketIoProtocol, output_keeps_its_place_behind_packets_still_queued) {
    start();
    fixture.socket_io->set_listener(std::make_shared<QueuedThenOutput>());
    auto client = ws_connect();
    client->send("42[\"msg\",\"go\"]");
    for (int i = 0; i < QueuedThenOutput::kRounds; ++i) {
        EXPECT_EQ(client->read(), "42[\"msg\",\"" + std::string(i % 2 == 0 ? "held " : "now ") + std::to_string(i) + "\"]");
        EXPECT_EQ(client->read(),
                  R"(42["msg",{"type":3,"session_id":"t1","payload":[)" + std::to_string('a' + i) + "]}]");
    }
}

// Events a client must not miss go past the full queue, in order among the
// others, while a broadcast that may drop is dropped; a client so far behind
// that the bytes waiting pass the bound is closed instead, said once.
TEST_F(SocketIoProtocol, kept_broadcasts_pass_a_full_queue_and_a_client_too_far_behind_is_closed) {
    http::SocketIoOptions options;
    options.send_queue_limit = 8;
    options.kept_queue_bytes = 2000;
    start(options);
    auto manager = std::make_shared<WsManager>();
    fixture.socket_io->set_listener(std::make_shared<ToManager>(manager));
    auto kept = [&](int i) {
        manager->broadcast_kept(WsManager::kAllRoom, 63, "c1", [i](std::string& out) { out += std::to_string(i); });
    };
    auto expected = [](int i) {
        return "42[\"msg\",{\"type\":63,\"session_id\":\"c1\",\"payload\":" + std::to_string(i) + "}]";
    };

    // Over polling nothing drains the queue until the next poll.
    auto sid = polling_session();
    ASSERT_TRUE(eventually([&] { return manager->room_size(WsManager::kAllRoom) == 1; }));
    LogCapture log;
    std::string queued;
    for (int i = 0; i < 12; ++i) {
        if (i == 10) manager->broadcast_text(WsManager::kAllRoom, 63, "c1", "\"dropped\"");
        else {
            kept(i);
            queued += expected(i) + "\x1e";
        }
    }
    queued.pop_back();
    EXPECT_EQ(polling("GET", sid), "200 " + queued);
    EXPECT_EQ(log.count("[ws] 房间推送失败 room=__all__ type=63: send queue full (1 dropped)"), 1u);

    // 50 bytes an event: the 40th would pass the bound.
    for (int i = 0; i < 60; ++i) kept(i);
    std::size_t said = 0;
    for (const auto& line : log.lines()) said += line.find("bytes waiting for a client behind") != std::string::npos;
    EXPECT_EQ(said, 1u);
    EXPECT_TRUE(eventually([&] { return manager->room_size(WsManager::kAllRoom) == 0; }));
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
}

// Holds the handling of "hold" until released; records when each message's
// handling starts and ends.
class HoldingListener : public http::SocketListener {
public:
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket>, http::SocketMessage msg) override {
        note("start " + msg.data);
        if (msg.data == "\"hold\"") {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (!released.load()) {
                poll.expires_after(2ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        }
        note("end " + msg.data);
    }
    asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket>) override {
        note("disconnect");
        co_return;
    }
    void note(std::string event) {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return events;
    }
    std::mutex mu;
    std::vector<std::string> events;
    std::atomic<bool> released{false};
};

// A message whose handling waits holds back the ones after it, and the
// socket's end, but not the reading: pings are still answered meanwhile.
TEST_F(SocketIoProtocol, a_waiting_handler_holds_back_later_messages_and_the_end_but_not_the_reader) {
    start();
    auto listener = std::make_shared<HoldingListener>();
    fixture.socket_io->set_listener(listener);
    auto client = ws_connect();
    client->send("42[\"msg\",\"hold\"]");
    client->send("42[\"msg\",\"a\"]");
    client->send("2");
    EXPECT_EQ(client->read(), "3");
    client->send("42[\"msg\",\"b\"]");
    client->send("2");
    EXPECT_EQ(client->read(), "3");
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"start \"hold\""});
    client->ws.close(websocket::close_code::normal);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"start \"hold\""});
    listener->released = true;
    const std::vector<std::string> expected{"start \"hold\"", "end \"hold\"", "start \"a\"", "end \"a\"",
                                            "start \"b\"",    "end \"b\"",    "disconnect"};
    EXPECT_TRUE(eventually([&] { return listener->snapshot().size() >= expected.size(); }));
    EXPECT_EQ(listener->snapshot(), expected);
}

// On its first message, sends terminal output through the manager: more
// events than the socket's queue holds, each waiting for room.
// Sends kEvents one-byte outputs when the client says so: to two sessions
// in turn (events that cannot join, so the queue fills), or to one.
class BulkSender : public http::SocketListener {
public:
    explicit BulkSender(bool two_sessions = true) : two_sessions_(two_sessions) {}
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage) override {
        auto ws = manager;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [ws, socket, this]() -> asio::awaitable<void> {
                for (int i = 0; i < kEvents; ++i)
                    co_await ws->send_bytes_wait(socket, 3, session(i), std::string(1, char(i)));
                done = true;
            },
            asio::detached);
    }
    std::string session(int i) const { return two_sessions_ && i % 2 ? "t2" : "t1"; }
    static constexpr int kEvents = 12;
    std::shared_ptr<WsManager> manager = std::make_shared<WsManager>();
    std::atomic<bool> done{false};

private:
    bool two_sessions_;
};

TEST_F(SocketIoProtocol, output_waits_for_room_in_a_full_queue_and_loses_nothing) {
    http::SocketIoOptions options;
    options.send_queue_limit = 4;
    start(options);
    auto sender = std::make_shared<BulkSender>();
    fixture.socket_io->set_listener(sender);
    auto sid = polling_session();
    EXPECT_EQ(polling("POST", sid, "42[\"msg\",{}]"), "200 ok");
    std::string expected;
    for (int i = 0; i < BulkSender::kEvents; ++i) {
        expected += R"(42["msg",{"type":3,"session_id":")" + sender->session(i) + R"(","payload":[)" +
                    std::to_string(i) + "]}]\x1e";
    }
    // Each poll empties the queue; the waiting sender is woken to fill it again.
    std::string got;
    for (int polls = 0; polls < 50 && got.size() < expected.size(); ++polls) {
        auto body = polling("GET", sid);
        ASSERT_EQ(body.substr(0, 4), "200 ");
        got += body.substr(4) + "\x1e";
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(eventually([&] { return sender->done.load(); }));
}

// Output of one session queued behind a client that is not reading joins
// the packet before it, in order, never beyond the announced payload limit.
TEST_F(SocketIoProtocol, queued_output_of_one_session_joins_into_fewer_packets_within_the_limit) {
    http::SocketIoOptions options;
    options.max_payload = 64;  // room for some eight bytes per packet
    start(options);
    auto sender = std::make_shared<BulkSender>(false);
    fixture.socket_io->set_listener(sender);
    auto sid = polling_session();
    EXPECT_EQ(polling("POST", sid, "42[\"msg\",{}]"), "200 ok");
    ASSERT_TRUE(eventually([&] { return sender->done.load(); }));
    std::vector<int> bytes;
    std::size_t packets = 0;
    const std::string head = R"(42["msg",{"type":3,"session_id":"t1","payload":[)";
    for (int polls = 0; polls < 50 && bytes.size() < BulkSender::kEvents; ++polls) {
        auto body = polling("GET", sid);
        ASSERT_EQ(body.substr(0, 4), "200 ");
        std::stringstream all(body.substr(4));
        for (std::string packet; std::getline(all, packet, '\x1e');) {
            ++packets;
            EXPECT_LE(packet.size(), options.max_payload) << packet;
            ASSERT_EQ(packet.rfind(head, 0), 0u) << packet;
            ASSERT_EQ(packet.substr(packet.size() - 3), "]}]") << packet;
            std::stringstream numbers(packet.substr(head.size(), packet.size() - head.size() - 3));
            for (std::string n; std::getline(numbers, n, ',');) bytes.push_back(std::stoi(n));
        }
    }
    std::vector<int> expected(BulkSender::kEvents);
    for (int i = 0; i < BulkSender::kEvents; ++i) expected[i] = i;
    EXPECT_EQ(bytes, expected);
    EXPECT_GT(packets, 1u);
    EXPECT_LT(packets, static_cast<std::size_t>(BulkSender::kEvents));
}

TEST_F(SocketIoProtocol, upgrades_only_the_session_named_by_the_sid_key) {
    start();
    auto sid = polling_session();
    // A look-alike key names no session: this is a fresh WebSocket session, not a probe of the polling one.
    auto stranger = ws_open("/socket.io/?EIO=4&transport=websocket&xsid=" + sid);
    stranger->send("2probe");
    auto first = stranger->read();
    ASSERT_EQ(first.substr(0, 1), "0") << first;
    EXPECT_NE(nlohmann::json::parse(first.substr(1))["sid"], sid);

    auto owner = upgrade(sid);
}

TEST_F(SocketIoProtocol, refuses_a_second_upgrade_of_a_session_already_upgrading) {
    start();
    auto sid = polling_session();
    std::string target = "/socket.io/?EIO=4&transport=websocket&sid=" + sid;
    // Both are accepted while the session is still plain polling.
    auto first = ws_open(target);
    auto second = ws_open(target);
    first->send("2probe");
    EXPECT_EQ(first->read(), "3probe");

    second->send("2probe");
    beast::flat_buffer buffer;
    beast::error_code ec;
    second->ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << beast::buffers_to_string(buffer.data());

    first->send("5");
    first->send("42[\"msg\",\"upgraded\"]");
    EXPECT_EQ(first->read(), "42[\"msg\",\"upgraded\"]");
    EXPECT_EQ(fixture.socket_io->session_count(), 1u);
    EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"connect", "msg \"upgraded\""}));
}

// A waiting poll is answered with a noop when the client closes the session,
// and with a close when the server does (here: no namespace connect in time).
// A session that did connect is not closed by that time-out.
TEST_F(SocketIoProtocol, answers_a_waiting_poll_by_who_closed_the_session) {
    http::SocketIoOptions options;
    options.connect_timeout = 1s;
    start(options);
    auto sid = polling_session();
    auto waiting = std::async(std::launch::async, [&] { return polling("GET", sid); });
    // The poll reaches the server well before the close does.
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(polling("POST", sid, "1"), "200 ok");
    EXPECT_EQ(waiting.get(), "200 6");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().back() == "disconnect"; }));

    auto open = polling("GET", "");
    auto idle = nlohmann::json::parse(open.substr(5))["sid"].get<std::string>();
    auto connected = ws_connect();
    EXPECT_EQ(polling("GET", idle), "200 1");
    EXPECT_EQ(polling("GET", idle), R"(400 {"code":1,"message":"Session ID unknown"})");
    std::this_thread::sleep_for(options.connect_timeout);
    connected->send("42[\"msg\",\"still here\"]");
    EXPECT_EQ(connected->read(), "42[\"msg\",\"still here\"]");
}

// "41" ends the client's socket, not its session: the next "40" on the same
// session is a new socket with an id of its own, and the old one stays closed.
TEST_F(SocketIoProtocol, leaving_the_namespace_ends_only_that_socket) {
    start();
    auto client = ws_connect();
    client->send("41");
    ASSERT_TRUE(eventually([&] { return recorder->snapshot().back() == "disconnect"; }));
    client->send("40");
    auto ack = client->read();
    ASSERT_EQ(ack.substr(0, 2), "40") << ack;
    client->send("42[\"msg\",\"again\"]");
    EXPECT_EQ(client->read(), "42[\"msg\",\"again\"]");
    EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"connect", "disconnect", "connect", "msg \"again\""}));
    EXPECT_EQ(fixture.socket_io->session_count(), 1u);

    std::lock_guard lock(recorder->mu);
    ASSERT_EQ(recorder->sockets.size(), 2u);
    auto& old_socket = *recorder->sockets[0];
    auto& new_socket = *recorder->sockets[1];
    EXPECT_NE(old_socket.id(), new_socket.id());
    EXPECT_EQ(nlohmann::json::parse(ack.substr(2))["sid"], new_socket.id());
    EXPECT_FALSE(old_socket.connected());
    EXPECT_TRUE(new_socket.connected());
    EXPECT_THROW(old_socket.emit("msg", "1"), Error);
}

TEST_F(SocketIoProtocol, a_poll_naming_an_upgraded_session_is_refused_and_leaves_it_alone) {
    start();
    auto sid = polling_session();
    auto owner = upgrade(sid);
    const std::string refused = R"(400 {"code":3,"message":"Bad request"})";
    EXPECT_EQ(polling("GET", sid), refused);
    EXPECT_EQ(polling("POST", sid, "42[\"msg\",\"sideways\"]"), refused);
    EXPECT_EQ(polling("POST", sid, "1"), refused);
    owner->send("42[\"msg\",\"still here\"]");
    EXPECT_EQ(owner->read(), "42[\"msg\",\"still here\"]");
    EXPECT_EQ(fixture.socket_io->session_count(), 1u);
    EXPECT_EQ(recorder->snapshot(),
              (std::vector<std::string>{"connect", "msg \"upgraded\"", "msg \"still here\""}));
}

// On its first message, sends terminal output larger than one packet may be.
class OutputSender : public http::SocketListener {
public:
    explicit OutputSender(std::string bytes) : bytes(std::move(bytes)) {}
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage) override {
        co_await manager->send_bytes_wait(socket, 3, "t1", bytes);
    }
    std::string bytes;
    std::shared_ptr<WsManager> manager = std::make_shared<WsManager>();
};

// The output bytes of the terminal packets in `text` (packets separated by
// the polling record separator), each checked against the payload limit.
std::string output_of(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = std::min(text.find('\x1e', pos), text.size());
        auto pkt = text.substr(pos, end - pos);
        EXPECT_LE(pkt.size(), limit);
        EXPECT_EQ(pkt.substr(0, 3), "42[") << pkt;
        auto msg = nlohmann::json::parse(pkt.substr(2))[1];
        EXPECT_EQ(msg["type"], 3);
        for (const auto& b : msg["payload"]) out.push_back(static_cast<char>(b.get<int>()));
        pos = end + 1;
    }
    return out;
}

// Output goes as events that fit the payload limit announced in the
// handshake, over either transport; nothing is lost or reordered.
TEST_F(SocketIoProtocol, output_never_makes_a_packet_beyond_the_announced_payload) {
    http::SocketIoOptions options;
    options.max_payload = 1000;
    start(options);
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i % 7 == 0 ? i % 256 : 255));
    fixture.socket_io->set_listener(std::make_shared<OutputSender>(bytes));

    auto client = ws_open("/socket.io/?EIO=4&transport=websocket");
    auto open = client->read();
    const auto limit = nlohmann::json::parse(open.substr(1))["maxPayload"].get<std::size_t>();
    EXPECT_EQ(limit, 1000u);
    client->send("40");
    EXPECT_EQ(client->read().substr(0, 2), "40");
    client->send("42[\"msg\",{}]");
    std::string got;
    int frames = 0;
    while (got.size() < bytes.size() && frames < 100) {
        got += output_of(client->read(), limit);
        ++frames;
    }
    EXPECT_EQ(got, bytes);
    EXPECT_GT(frames, 3);

    // Over polling, each answer holds as many packets as fit, one at least.
    auto sid = polling_session();
    EXPECT_EQ(polling("POST", sid, "42[\"msg\",{}]"), "200 ok");
    got.clear();
    for (int polls = 0; polls < 100 && got.size() < bytes.size(); ++polls) {
        auto body = polling("GET", sid);
        ASSERT_EQ(body.substr(0, 4), "200 ");
        EXPECT_LE(body.size() - 4, limit);
        got += output_of(body.substr(4), limit);
    }
    EXPECT_EQ(got, bytes);
}

// Sends `bytes` as output in chunks, with an event of its own after every
// eighth chunk, from a task of its own.
class ChunkSender : public http::SocketListener {
public:
    ChunkSender(std::string bytes, std::size_t chunk) : bytes(std::move(bytes)), chunk(chunk) {}
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage) override {
        // Parameters, not captures: the coroutine outlives the lambda object.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](ChunkSender* self, std::shared_ptr<WsSocket> socket) -> asio::awaitable<void> {
                const std::string_view bytes = self->bytes;
                for (std::size_t at = 0, n = 1; at < bytes.size(); at += self->chunk, ++n) {
                    co_await self->manager->send_bytes_wait(socket, 3, "t1", bytes.substr(at, self->chunk));
                    if (n % 8 == 0) socket->emit("msg", std::to_string(at + self->chunk));
                }
                self->done = true;
            }(this, socket),
            asio::detached);
        co_return;
    }
    asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket>) override {
        gone = true;
        co_return;
    }
    std::string bytes;
    std::size_t chunk;
    std::shared_ptr<WsManager> manager = std::make_shared<WsManager>();
    std::atomic<bool> done{false};
    std::atomic<bool> gone{false};
};

// A client that reads late still gets every frame whole, the output in order
// and each event at its place between the output's chunks: bulk chunks, and
// small ones that the sender writes itself while the socket has room, with
// the client's pings (and the pongs they are owed) in between.
TEST_F(SocketIoProtocol, output_to_a_client_that_reads_late_arrives_whole_and_in_order) {
    struct Case {
        std::size_t total, chunk;
        int pings;
    };
    for (const auto& c : {Case{2 << 20, 16 * 1024, 0}, Case{256 * 1024, 64, 20}}) {
        SCOPED_TRACE(c.chunk);
        if (!fixture.socket_io) start();
        std::string bytes;
        for (std::size_t i = 0; i < c.total; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
        auto sender = std::make_shared<ChunkSender>(bytes, c.chunk);
        fixture.socket_io->set_listener(sender);
        auto client = ws_connect();
        client->send("42[\"msg\",{}]");
        // The socket's buffers fill while nobody reads.
        for (int i = 0; i < c.pings; ++i) {
            std::this_thread::sleep_for(15ms);
            client->ws.ping({});
        }
        std::this_thread::sleep_for(300ms);
        std::string got;
        std::vector<std::size_t> marks, expected_marks;
        const auto every = 8 * c.chunk;
        while (got.size() < bytes.size() || marks.size() < bytes.size() / every) {
            auto pkt = client->read();
            ASSERT_EQ(pkt.substr(0, 3), "42[") << pkt.substr(0, 80);
            auto msg = nlohmann::json::parse(pkt.substr(2))[1];
            if (msg.is_number()) {
                marks.push_back(msg.get<std::size_t>());
                EXPECT_EQ(marks.back(), got.size());
                continue;
            }
            ASSERT_EQ(msg["type"], 3);
            for (const auto& b : msg["payload"]) got.push_back(static_cast<char>(b.get<int>()));
        }
        EXPECT_EQ(got, bytes);
        for (std::size_t at = every; at <= bytes.size(); at += every) expected_marks.push_back(at);
        EXPECT_EQ(marks, expected_marks);
        EXPECT_TRUE(eventually([&] { return sender->done.load(); }));
        client->ws.close(websocket::close_code::normal);
        EXPECT_TRUE(eventually([&] { return sender->gone.load(); }));
    }
}

// Emits a burst of text events and binary attachments when told "go", and
// on "bye" one last event before it ends every session.
class BurstSender : public http::SocketListener {
public:
    struct Emit {
        std::string data_json;
        std::optional<std::string> attachment;  // its placeholder in `data_json`
    };
    BurstSender(std::vector<Emit> burst, http::SocketIoEndpoint& endpoint)
        : burst(std::move(burst)), endpoint(endpoint) {}
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        if (msg.data == "\"go\"") {
            for (const auto& e : burst) {
                if (e.attachment) socket->emit_binary("msg", e.data_json, {*e.attachment});
                else socket->emit("msg", e.data_json);
            }
        } else if (msg.data == "\"bye\"") {
            socket->emit("msg", "\"last\"");
            endpoint.close_all();
        }
        co_return;
    }
    std::vector<Emit> burst;
    http::SocketIoEndpoint& endpoint;
};

// Packets queued together each leave as their own frame: every kind and
// every frame length encoding (7, 16 and 64 bits) arrives whole and in
// order, while the client's pings are answered between frames, and what was
// queued before the session ended still arrives before the end.
TEST_F(SocketIoProtocol, a_burst_of_mixed_packets_arrives_whole_and_in_order_between_pongs) {
    start();
    constexpr std::size_t kSizes[] = {0, 1, 125, 126, 2048, 2049, 65535, 65536, 300000};
    std::vector<BurstSender::Emit> burst;
    std::vector<std::pair<bool, std::string>> expected;  // binary, frame
    for (int round = 0; round < 8; ++round) {
        for (std::size_t size : kSizes) {
            const auto n = burst.size();
            burst.push_back({"\"" + std::string(size, static_cast<char>('a' + n % 26)) + "\"", std::nullopt});
            std::string bytes(size, '\0');
            for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<char>((j * 31 + n) % 256);
            burst.push_back({R"({"n":)" + std::to_string(n) + R"(,"b":{"_placeholder":true,"num":0}})", bytes});
        }
    }
    for (const auto& e : burst) {
        expected.emplace_back(false, (e.attachment ? "451-[\"msg\"," : "42[\"msg\",") + e.data_json + "]");
        if (e.attachment) expected.emplace_back(true, *e.attachment);
    }
    expected.emplace_back(false, "42[\"msg\",\"last\"]");
    fixture.socket_io->set_listener(std::make_shared<BurstSender>(burst, *fixture.socket_io));

    auto client = ws_connect();
    int pongs = 0;
    client->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });
    client->send("42[\"msg\",\"go\"]");
    // Pings while the server's writes wait for a reader.
    constexpr int kPings = 10;
    for (int i = 0; i < kPings; ++i) {
        std::this_thread::sleep_for(20ms);
        client->ws.ping({});
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i + 1 == expected.size()) client->send("42[\"msg\",\"bye\"]");
        auto frame = client->read();
        ASSERT_EQ(client->ws.got_binary(), expected[i].first) << "frame " << i;
        ASSERT_EQ(frame.size(), expected[i].second.size()) << "frame " << i;
        ASSERT_TRUE(frame == expected[i].second) << "frame " << i;
    }
    EXPECT_EQ(pongs, kPings);
    EXPECT_THROW(client->read(), boost::system::system_error);
}

}  // namespace
}  // namespace velmora::test
