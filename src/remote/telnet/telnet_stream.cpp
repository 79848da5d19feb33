#include "remote/telnet/telnet_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora::telnet {

asio::awaitable<tcp::socket> connect_tcp(std::string host, std::uint16_t port, std::chrono::seconds timeout) {
    using namespace velmora::race_ops;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, timeout);
    auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [rerr, endpoints] =
            co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        if (rerr) co_return rerr;
        auto [cerr, ep] = co_await own_listener::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
        co_return cerr;
    };
    auto r = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
        throw Error(fmt::format("Failed to connect telnet {}:{}: connection timed out ({}s)", host, port,
                                timeout.count()));
    }
    if (auto err = std::get<0>(r)) throw Error(fmt::format("Failed to connect telnet {}:{}: {}", host, port, err.message()));
    socket.set_option(tcp::no_delay(true));
    co_return std::move(socket);
}

std::pair<tcp::socket, tcp::socket> split_stream(tcp::socket stream) {
    auto ex = stream.get_executor();
    const auto protocol = stream.local_endpoint().protocol();
    int second = ::dup(stream.native_handle());
    if (second < 0) throw Error("dup telnet socket failed");
    tcp::socket writer(ex);
    writer.assign(protocol, second);
    return {std::move(stream), std::move(writer)};
}

void set_tcp_keepalive(tcp::socket& s, std::uint64_t every_seconds) {
    boost::system::error_code ec;
    s.set_option(asio::socket_base::keep_alive(true), ec);
    const int every = every_seconds > 0x7fffffff ? 0x7fffffff : static_cast<int>(every_seconds);
    const int probes = 3;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &every, sizeof every);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

asio::awaitable<void> TelnetWriter::write_all(std::string_view bytes, std::string_view context) {
    auto guard = co_await mutex.lock();
    auto [err, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (!err && n < bytes.size()) err = asio::error::make_error_code(asio::error::eof);
    if (err) throw Error(fmt::format("{}{}", context, err.message()));
}

void TelnetWriter::shutdown_send() {
    // A plain system call: it needs no lock and cannot wait.
    ::shutdown(socket.native_handle(), SHUT_WR);
}

}  // namespace velmora::telnet
