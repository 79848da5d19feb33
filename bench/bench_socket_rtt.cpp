// Socket round trip over WebSocket on loopback: the client sends "msg", the
// server's listener echoes it. Prints the median and tail of single trips.
// usage: bench_socket_rtt [round_trips]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "base/runtime.hpp"
#include "base/system/framework.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace velmora;

namespace {

class Echo : public http::SocketListener {
public:
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        socket->emit("msg", msg.data);
        co_return;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
    auto& io = runtime::io();  // the program's runtime: 4 workers
    http::WebServerOptions options;
    options.port = 0;
    options.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    options.socket_io->set_listener(std::make_shared<Echo>());
    std::promise<std::uint16_t> bound;
    options.on_started = [&](std::uint16_t port) { bound.set_value(port); };
    http::WebServer server(io, std::make_shared<http::Router>(), options);
    asio::co_spawn(io, server.run(), asio::detached);
    runtime::start();
    auto port = bound.get_future().get();

    asio::io_context client_io;
    beast::websocket::stream<tcp::socket> ws(client_io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/socket.io/?EIO=4&transport=websocket");
    beast::flat_buffer buffer;
    auto read = [&] {
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            auto text = beast::buffers_to_string(buffer.data());
            if (text != "2") return text;
            ws.write(asio::buffer(std::string("3")));  // heartbeat
        }
    };
    read();  // open packet
    ws.write(asio::buffer(std::string("40")));
    read();  // connect ack

    const std::string msg = R"(42["msg",{"type":22,"session_id":"s1","payload":{"data":"ls -la\r"}}])";
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips + 1000; ++i) {
        auto start = std::chrono::steady_clock::now();
        ws.write(asio::buffer(msg));
        auto echo = read();
        auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (echo != msg) {
            std::fprintf(stderr, "unexpected echo: %s\n", echo.c_str());
            return 1;
        }
        if (i >= 1000) micros.push_back(elapsed);  // after warm-up
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("socket round trips: %d\nmedian_us %.1f\np90_us %.1f\np99_us %.1f\nmax_us %.1f\n", trips, at(0.5),
                at(0.9), at(0.99), micros.back());
    std::fflush(stdout);
    std::_Exit(0);
}
