// The TCP stream under a server WebSocket. Each write goes out whole before
// the next one starts, so frames that the session's writer puts on the wire
// itself (many in one gather write) never interleave with the control frames
// the WebSocket stream's reader answers with (pong, close).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <deque>
#include <utility>

namespace velmora::http {

// Used from one strand (the connection's), like the stream it wraps.
class OrderedStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit OrderedStream(boost::beast::tcp_stream&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return next_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Writes all of `buffers` once every write begun before has ended; the
    // buffers must stay valid until then.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteWhole<ConstBufferSequence>{*this, buffers}, token, next_);
    }

private:
    template <class Buffers>
    struct WriteWhole {
        OrderedStream& stream;
        Buffers buffers;
        enum { start, turn, written } state = start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case start:
                    state = turn;
                    if (stream.busy_) {
                        stream.waiting_.emplace_back(std::move(self));
                        return;
                    }
                    stream.busy_ = true;
                    [[fallthrough]];
                case turn:
                    state = written;
                    boost::asio::async_write(stream.next_, buffers, std::move(self));
                    return;
                case written:
                    // The turn passes straight to the next waiting write, so
                    // one that starts meanwhile queues behind it.
                    if (stream.waiting_.empty()) {
                        stream.busy_ = false;
                    } else {
                        auto next = std::move(stream.waiting_.front());
                        stream.waiting_.pop_front();
                        boost::asio::post(stream.next_.get_executor(), std::move(next));
                    }
                    self.complete(ec, n);
                    return;
            }
        }
    };

    boost::beast::tcp_stream next_;
    bool busy_ = false;
    std::deque<boost::asio::any_completion_handler<void()>> waiting_;
};

// What the WebSocket stream does at its close, as for the stream beneath.
inline void teardown(boost::beast::role_type role, OrderedStream& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, OrderedStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace velmora::http
