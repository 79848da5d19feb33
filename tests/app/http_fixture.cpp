/*
 * Runs a web server inside the test process and talks to it over loopback with blocking calls. The
 * fixture's four threads drive one io_context; `start` fills in the options, spawns the serving
 * coroutine and waits until the bound port is reported, and `port` is what the client functions
 * then connect to. The coroutine's end, whether text or error, travels through a promise to
 * `wait_end`. Warm-up flag and socket endpoint are shared with the server, but the endpoint must
 * be set before `start`, which hands it over.
 */
#include "http_fixture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/http/route_registry.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    bool has_host = false;
    // Header names are compared without case, so a caller's "HOST" also suppresses the default and
    // the request never carries two Host fields by accident.
    for (auto& [name, value] : headers) has_host = has_host || beast::iequals(name, "host");
    if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // A POST without a body still announces Content-Length: 0, while a GET without one sends no
    // length.
    if (!body.empty() || method == "POST") req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(stream, buffer, parser);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = res.result_int();
    for (auto& field : res) {
        std::string name(field.name_string());
        // `tolower` is undefined for negative values, hence the cast through unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a field is repeated, the last one wins.
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return reply;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(bytes));
    std::string out;
    beast::error_code ec;
    // The peer's close ends the read as an error, so the code is taken and ignored instead of
    // thrown. The call blocks for as long as the peer keeps the connection open.
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
}

ServerFixture::ServerFixture() {
    // The guard must exist before the threads do, or `run` would find no work and return at once.
    work_.emplace(io.get_executor());
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
}

ServerFixture::~ServerFixture() {
    // `stop` makes `run` return even with coroutines suspended; only then can the joins finish.
    io.stop();
    work_.reset();
    for (auto& t : threads_) t.join();
    (void)server_.release();
    // Leaked on purpose, like the server and the io_context, because suspended coroutines may
    // still refer to it.
    new std::shared_ptr<http::SocketIoEndpoint>(std::move(socket_io));
}

void ServerFixture::start(std::shared_ptr<http::Router> router, http::WebServerOptions options, bool expect_bind) {
    std::promise<std::uint16_t> bound;
    auto bound_future = bound.get_future();
    options.binding = options.binding.empty() ? "127.0.0.1" : options.binding;
    if (options.port == 18790) options.port = 0;
    if (!options.warmup) options.warmup = warmup;
    if (!options.socket_io) options.socket_io = socket_io;
    // A promise can only be moved; holding it by shared pointer keeps the callback copyable.
    options.on_started = [this, p = std::make_shared<std::promise<std::uint16_t>>(std::move(bound))](std::uint16_t port) {
        ++started_calls;
        // The callback may run again on a later bind, and setting a promise twice throws.
        if (started_calls == 1) p->set_value(port);
    };
    server_ = std::make_unique<http::WebServer>(io, router ? std::move(router) : std::make_shared<http::Router>(),
                                                std::move(options));
    asio::co_spawn(io, server_->run(), [this](std::exception_ptr error, std::string text) {
        if (!error) return end_.set_value(text);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            end_.set_value(detailed(e));
        }
    });
    if (expect_bind) {
        if (bound_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            throw Error("server did not bind");
        }
        port_ = bound_future.get();
    }
}

std::string ServerFixture::wait_end() {
    // A time-out leaves the result in place, but `get` takes it out, so only one call can obtain
    // it.
    if (end_future_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "<still running>";
    return end_future_.get();
}

http::Handler json_handler(std::string body) {
    return [body](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::json(200, body); };
}

void start_with_sockets(ServerFixture& server, AppRegistry& app, std::shared_ptr<http::SocketListener> listener) {
    server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    server.socket_io->set_listener(std::move(listener));
    server.warmup->ready = true;
    http::WebServerOptions options;
    options.port = 0;
    options.registry = &app;
    server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
}

}  // namespace velmora::test
