#include "remote/forward/forward_pump.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/race.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora::forward_pump {

namespace {

constexpr std::size_t kBuffer = 65536;

// The channel's data to the socket; its end shuts the socket down for writing.
asio::awaitable<void> channel_to_socket(SshChannel& channel, tcp::socket& socket) {
    for (;;) {
        auto ev = co_await channel.next();
        switch (ev.kind) {
            case SshChannelEvent::Kind::Data:
                co_await asio::async_write(socket, asio::buffer(ev.bytes), asio::use_awaitable);
                break;
            case SshChannelEvent::Kind::ExitStatus:
                break;
            case SshChannelEvent::Kind::Eof:
            case SshChannelEvent::Kind::Closed:
                socket.shutdown(tcp::socket::shutdown_send);
                co_return;
        }
    }
}

// The socket's data to the channel; its end sends channel EOF.
asio::awaitable<void> socket_to_channel(tcp::socket& socket, SshChannel& channel) {
    std::vector<char> buffer(kBuffer);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            co_await channel.send_eof();
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        co_await channel.write(std::string(buffer.data(), n));
    }
}

}  // namespace

asio::awaitable<void> pump(tcp::socket stream, std::shared_ptr<SshChannel> channel) {
    using namespace velmora::race_ops;
    try {
        // Both directions at once; the first failure ends the other.
        co_await (channel_to_socket(*channel, stream) && socket_to_channel(stream, *channel));
    } catch (const boost::system::system_error& e) {
        // An abort (the forward stopped) ends the task as it is.
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // Releasing the channel closes it; the socket closes with the frame.
    channel.reset();
    boost::system::error_code ignored;
    stream.close(ignored);
}

}  // namespace velmora::forward_pump
