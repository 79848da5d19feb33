// A local server for load tests: a small JSON route at /bench/ping and a
// socket.io endpoint that echoes "msg". Serves until killed.
// usage: bench_http_server [port]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "base/runtime.hpp"
#include "base/system/framework.hpp"
#include "socket_bench.hpp"

namespace asio = boost::asio;
using namespace velmora;

// Serves one fixed JSON route and an echoing socket.io endpoint from a single WebServer on the
// shared io_context. The server coroutine and the signal wait are both set up before
// runtime::start(), and the main thread then sleeps on a promise that the server's end or a signal
// fulfils.
int main(int argc, char** argv) {
    std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 18791;
    // The program's own runtime: one io_context, 4 workers.
    auto& io = runtime::io();
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::get, "/bench/ping", [](http::Request&) -> asio::awaitable<http::Response> {
                     co_return http::Response::json(200, R"({"code":200,"message":"OK","data":"pong"})");
                 }});
    http::WebServerOptions options;
    options.port = port;
    options.warmup = std::make_shared<WarmupFlag>();
    // Set by hand, as nothing here does any warming up that would set it later.
    options.warmup->ready = true;
    options.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    options.socket_io->set_listener(std::make_shared<bench::EchoListener>());
    options.on_started = [](std::uint16_t p) {
        std::printf("listening %u\n", p);
        // Flushed so that a script reading through a pipe sees the port at once.
        std::fflush(stdout);
    };
    http::WebServer server(io, router, options);
    std::promise<void> done;
    asio::co_spawn(io, server.run(), [&](std::exception_ptr e, std::string) {
        if (e) std::fprintf(stderr, "server ended with an error\n");
        done.set_value();
    });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { done.set_value(); });
    runtime::start();
    done.get_future().wait();
    // Leaves without running destructors, so the server and router are not torn down under worker
    // threads that may still use them.
    std::_Exit(0);
}
