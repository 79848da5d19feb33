// Connection helpers of the Telnet clients: connect with a time-out, the
// split of one stream into a read half and a write half, and the write half
// behind its lock. Include only from .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/sync.hpp"

namespace velmora::telnet {

// "Failed to connect telnet {host}:{port}: ..." on failure or time-out.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(std::string host, std::uint16_t port,
                                                                 std::chrono::seconds timeout);

// Two sockets over duplicates of one descriptor, so the reader and the
// writers never share a socket object.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> split_stream(boost::asio::ip::tcp::socket stream);

// TCP keepalive with idle time and interval `every`, 3 probes; failures ignored.
void set_tcp_keepalive(boost::asio::ip::tcp::socket& s, std::uint64_t every_seconds);

struct TelnetWriter {
    explicit TelnetWriter(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    AsyncMutex mutex;
    boost::asio::ip::tcp::socket socket;

    // All bytes under the lock; throws Error(`context` + the I/O error).
    boost::asio::awaitable<void> write_all(std::string_view bytes, std::string_view context);
    // TCP half-close; errors ignored.
    void shutdown_send();
};

}  // namespace velmora::telnet
