// Shared by the socket benchmarks: a listener that echoes "msg", a web server
// on a free loopback port whose socket.io endpoint serves one listener, and a
// blocking socket.io client over WebSocket.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "base/system/framework.hpp"

namespace velmora::bench {

// Sends every "msg" back to its socket, attachments included.
class EchoListener : public http::SocketListener {
public:
    boost::asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        if (msg.attachments.empty()) socket->emit("msg", msg.data);
        else socket->emit_binary("msg", msg.data, std::move(msg.attachments));
        co_return;
    }
};

// Serves on `io` from construction; the port is known once `io` runs.
class SocketServer {
public:
    SocketServer(boost::asio::io_context& io, std::shared_ptr<http::SocketListener> listener)
        : server_(io, std::make_shared<http::Router>(), options(std::move(listener))) {
        boost::asio::co_spawn(io, server_.run(), boost::asio::detached);
    }

    // Waits until the listener is bound.
    std::uint16_t port() { return port_.get(); }

private:
    http::WebServerOptions options(std::shared_ptr<http::SocketListener> listener) {
        http::WebServerOptions o;
        o.port = 0;
        o.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        o.socket_io->set_listener(std::move(listener));
        o.on_started = [this](std::uint16_t port) { bound_.set_value(port); };
        return o;
    }

    std::promise<std::uint16_t> bound_;
    std::shared_future<std::uint16_t> port_ = bound_.get_future().share();
    http::WebServer server_;
};

// A socket server on its own io_context run by four threads, as the process
// serves its socket channel.
class SocketHost {
public:
    explicit SocketHost(std::shared_ptr<http::SocketListener> listener) : server_(io_, std::move(listener)) {
        for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { io_.run(); });
    }
    ~SocketHost() {
        io_.stop();
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() { return server_.port(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    SocketServer server_;
    std::vector<std::thread> workers_;
};

// Connects and opens the default namespace; heartbeats are answered inside read().
class SocketClient {
public:
    explicit SocketClient(std::uint16_t port) : ws_(io_) {
        namespace asio = boost::asio;
        using tcp = asio::ip::tcp;
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/socket.io/?EIO=4&transport=websocket");
        read();  // open packet
        write("40");
    }

    // The next packet that is not a ping.
    std::string read() {
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            auto text = boost::beast::buffers_to_string(buffer_.data());
            if (text != "2") return text;
            write("3");
        }
    }

    // As read(), without a copy: valid until the next read.
    std::string_view read_view() {
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (text != "2") return text;
            write("3");
        }
    }

    void write(const std::string& packet) { ws_.write(boost::asio::buffer(packet)); }

    // Answers the pings that have arrived, without waiting; other packets
    // that came meanwhile are dropped. Keeps a socket the benchmark does not
    // read for a while from being closed as gone.
    void answer_pings() {
        while (pending() > 0) {
            buffer_.clear();
            ws_.read(buffer_);
            if (boost::beast::buffers_to_string(buffer_.data()) == "2") write("3");
        }
    }

    // Whether the message last read was a binary one (an attachment).
    bool binary() const { return ws_.got_binary(); }
    // Bytes that have arrived and wait to be read.
    std::size_t pending() { return ws_.next_layer().available(); }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

// Median round trip of one "msg" through an echoing server on `io`, in
// milliseconds, over `trips` trips after 500 of warm-up.
inline double median_rtt_ms(boost::asio::io_context& io, int trips = 2500) {
    SocketServer server(io, std::make_shared<EchoListener>());
    SocketClient client(server.port());
    client.read();  // connect ack
    const std::string msg = R"(42["msg",{"type":22,"session_id":"s1","payload":{"data":"ls -la\r"}}])";
    std::vector<double> ms;
    for (int i = 0; i < trips + 500; ++i) {
        const auto t = std::chrono::steady_clock::now();
        client.write(msg);
        client.read();
        if (i >= 500) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace velmora::bench
