// The addresses this process listens on, so that nothing the program
// connects to for a device, a collector or the model is the process itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

struct sockaddr;

namespace velmora::own_listener {

// What a request refused for its url says, and a connection refused for its address.
inline constexpr const char* kUrlRefusal = "refused: the url leads to this application's own listener";
inline constexpr const char* kAddressRefusal = "refused: the address leads to this application's own listener";

// Records a bound listener; `address` is its binding ("127.0.0.1", "0.0.0.0").
void add(const std::string& address, std::uint16_t port);
void remove(const std::string& address, std::uint16_t port);
// Whether a connection to `ip`:`port` would reach one of them: the same
// port on the bound address, on a loopback address, or on any address when
// the listener is bound to all.
bool reaches(const std::string& ip, std::uint16_t port);
// Whether one of them is bound to `port`, on any address.
bool listens_on(std::uint16_t port);
template <class Endpoint>
    requires requires(const Endpoint& e) { e.address().to_string(); e.port(); }
bool reaches(const Endpoint& e) {
    return reaches(e.address().to_string(), e.port());
}
// Whether any of `endpoints` (a resolver's results or a range of endpoints) would.
template <class Endpoints>
bool reaches_any(const Endpoints& endpoints) {
    return std::any_of(endpoints.begin(), endpoints.end(), [](const auto& e) {
        if constexpr (requires { e.endpoint(); }) return reaches(e.endpoint());
        else return reaches(e);
    });
}

// The address text and port of an IPv4 or IPv6 socket address about to be
// connected; none for another family.
std::optional<std::pair<std::string, std::uint16_t>> endpoint_of(const sockaddr* addr);
// Whether a socket address about to be connected would reach one of them;
// one of another family is taken as reaching.
bool reaches(const sockaddr* addr);

// The error of a connection refused for reaching one of them; its message
// says so.
boost::system::error_code refused();

// What the checks on a curl handle found; it outlives the handle's transfer.
struct CurlGuard {
    void* easy = nullptr;
    bool refused = false;  // a target reached one of them and nothing was sent to it
};

// Judges the target of a curl handle about to fetch `url` by its own host
// (resolved as curl would) where a proxy would otherwise connect to it for
// us, past the check on the address connected to: one that reaches one of
// them, or a name that cannot be resolved here on the port of one of them,
// is refused (`guard.refused`, and the check on the address connected
// to then opens no socket at all), one on this machine goes straight, never
// through a proxy, and a redirect that would still pass through it to one of
// them is stopped before it is sent. That check stays the caller's.
void route_to_own_directly(void* curl_easy, const std::string& url, CurlGuard& guard);

// Makes a curl handle about to fetch `url` refuse, with no connection made,
// a target that reaches one of them: the url's own host, with a proxy or
// without, and every address it is about to connect to (after name
// resolution, on every redirect).
void refuse_in(void* curl_easy, const std::string& url, CurlGuard& guard);

// asio::async_connect to `endpoints`, every one checked first: when any of
// them reaches one of them nothing connects and it ends with `refused()`.
template <class Socket, class Endpoints, class Token>
auto async_connect(Socket& socket, const Endpoints& endpoints, Token&& token) {
    using Endpoint = typename Socket::endpoint_type;
    auto initiate = [&socket](auto handler, const Endpoints& to) {
        if (reaches_any(to)) {
            auto ex = boost::asio::get_associated_executor(handler, socket.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(refused(), Endpoint()); });
            return;
        }
        boost::asio::async_connect(socket, to, std::move(handler));
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Endpoint)>(
        std::move(initiate), token, endpoints);
}

}  // namespace velmora::own_listener
