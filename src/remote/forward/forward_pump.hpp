// Carries one forwarded conversation between a TCP socket and an SSH channel,
// both ways, each end of stream passed on as a half-close, until both sides
// are done or either fails; then both are closed. Nothing is reported.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora {

class SshChannel;

namespace forward_pump {

boost::asio::awaitable<void> pump(boost::asio::ip::tcp::socket stream, std::shared_ptr<SshChannel> channel);

}  // namespace forward_pump
}  // namespace velmora
