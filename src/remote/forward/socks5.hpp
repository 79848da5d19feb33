// The SOCKS5 server side of a dynamic forward (RFC 1928): no authentication,
// CONNECT only, IPv4, domain-name and IPv6 destinations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

class SshConnection;

namespace socks5 {

struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// Reads the greeting and the request and answers the method selection (and
// the refusals of an unsupported command or address type) itself. Nothing
// after the request is read. Throws the failure.
boost::asio::awaitable<Destination> handshake(boost::asio::ip::tcp::socket& stream);
// The 10-byte reply with `rep`, bound address 0.0.0.0 and port 0.
boost::asio::awaitable<void> send_reply(boost::asio::ip::tcp::socket& stream, std::uint8_t rep);

}  // namespace socks5

// One client of a dynamic forward: the handshake, a direct-tcpip channel to
// the destination it names, the reply, then the byte pump.
boost::asio::awaitable<void> handle_dynamic_conn(boost::asio::ip::tcp::socket stream,
                                                 boost::asio::ip::tcp::endpoint peer,
                                                 std::shared_ptr<SshConnection> conn);

}  // namespace velmora
