#include "app/http/web_server.hpp"
#include "core/channel_put.hpp"
#include "core/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/static_vector.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/http/auth_layer.hpp"
#include "app/http/cors_layer.hpp"
#include "app/http/peer_owner.hpp"
#include "app/http/router.hpp"
#include "app/http/socket_io_engine.hpp"
#include "base/runtime.hpp"
#include "base/system/framework.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "sandbox/sandbox_network.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace velmora::race_ops;
using namespace std::chrono_literals;

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;

class BeastHeaders final : public HeaderSource {
public:
    explicit BeastHeaders(const BeastRequest& req) : req_(req) {}
    std::optional<std::string_view> header(std::string_view name) const override {
        auto it = req_.find(beast::string_view(name.data(), name.size()));
        if (it == req_.end()) return std::nullopt;
        auto value = it->value();
        return std::string_view(value.data(), value.size());
    }

private:
    const BeastRequest& req_;
};

Method to_method(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get: return Method::get;
        case bhttp::verb::post: return Method::post;
        case bhttp::verb::put: return Method::put;
        case bhttp::verb::delete_: return Method::del;
        case bhttp::verb::options: return Method::options;
        case bhttp::verb::head: return Method::head;
        case bhttp::verb::patch: return Method::patch;
        default: return Method::other;
    }
}

std::string format_address(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// The loopback address of the other family, held beside a binding to a
// loopback address or to any address of one family; none beside another.
std::optional<asio::ip::address> loopback_beside(const asio::ip::address& binding) {
    if (binding.is_v4() && (binding.is_loopback() || binding.is_unspecified())) return asio::ip::address_v6::loopback();
    if (binding.is_v6() && binding.is_loopback()) return asio::ip::address_v4::loopback();
    return std::nullopt;
}

// One accepted connection; closable from any thread through its executor,
// which runs one thing at a time (a strand, or a serving thread of its own).
// Its socket joins the executor's poller only when it first has to wait: a
// request that is there and an answer that goes out at once (a client
// connecting afresh for each request) are read and written straight.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(const asio::any_io_executor& ex, int fd, tcp protocol, std::chrono::milliseconds idle_limit)
        : ex(ex), fd(fd), protocol(protocol), idle_limit(idle_limit) {}
    asio::any_io_executor ex;
    // Holds the socket once it is attached; made then, with its timers.
    std::optional<beast::tcp_stream> stream;
    std::optional<engine::WsStream> ws;
    // The socket itself; -1 once closed.
    int fd;
    tcp protocol;
    bool attached = false;
    bool no_delay_set = false;
    // An answer went out: the next write may wait behind it without no-delay.
    bool wrote = false;
    // One idle watchdog per connection instead of a timer per read and write;
    // made with the watchdog.
    std::optional<asio::steady_timer> idle_timer;
    std::chrono::milliseconds idle_limit;
    // The head (and a small body) of each answer, built here so that its room is kept.
    std::string out;
    std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
    // A request is being handled: its handler bounds it, not the idle limit.
    bool busy = false;
    bool ended = false;
    // Accepted on a listener inside one of the assistant's sandboxes: served the tool bridge alone.
    bool inside = false;
    // Its place among its listener's open connections, kept by their set.
    Connection* set_prev = nullptr;
    Connection* set_next = nullptr;
    bool listed = false;

    // The stream over the socket as the executor's poller watches it,
    // attached on first use. Once closed, a socket that was never attached
    // stays shut: its waits fail.
    beast::tcp_stream& attached_stream() {
        if (!stream) stream.emplace(ex);
        if (!attached && fd >= 0) {
            boost::system::error_code ec;
            stream->socket().assign(protocol, fd, ec);
            // Not watchable (the poller is out of room): the waits fail and the connection ends.
            attached = !ec;
        }
        return *stream;
    }
    tcp::socket& socket() { return attached_stream().socket(); }
    // Small writes after the first must not wait for the client's
    // acknowledgement; a first answer in one write never does.
    void no_delay() {
        if (no_delay_set || fd < 0) return;
        no_delay_set = true;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    void close() {
        boost::system::error_code ignored;
        // A socket the poller never took is closed bare, even once a
        // WebSocket was made over its unopened stream.
        if (!attached) {
            if (fd >= 0) ::close(fd);
        } else if (ws) {
            beast::get_lowest_layer(*ws).socket().close(ignored);
        } else {
            stream->socket().close(ignored);
        }
        fd = -1;
    }
    // The connection is done with: its watchdog stops and its socket closes.
    void finish() {
        if (idle_timer) idle_timer->cancel();
        close();
    }
    // Starts the idle watchdog the first time the connection waits on its
    // client: one whose request is there and whose answer goes out at once
    // (a client connecting afresh for each request) never needs it.
    void watch_idle();
};

// The open connections of one listener generation, closed together on rebind.
// Linked through the connections themselves: joining costs no allocation.
class ConnectionSet {
public:
    void add(Connection& conn) {
        std::lock_guard lock(mu_);
        conn.set_next = head_;
        conn.set_prev = nullptr;
        if (head_) head_->set_prev = &conn;
        head_ = &conn;
        conn.listed = true;
    }
    void remove(Connection& conn) {
        std::lock_guard lock(mu_);
        if (!conn.listed) return;
        if (conn.set_prev) conn.set_prev->set_next = conn.set_next;
        else head_ = conn.set_next;
        if (conn.set_next) conn.set_next->set_prev = conn.set_prev;
        conn.listed = false;
    }
    void close_all() {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lock(mu_);
            for (auto* conn = head_; conn; conn = conn->set_next) {
                conn->listed = false;
                // Listed connections are held by their serving coroutine.
                if (auto held = conn->weak_from_this().lock()) all.push_back(std::move(held));
            }
            head_ = nullptr;
        }
        for (auto& conn : all) asio::post(conn->ex, [conn] { conn->close(); });
    }

private:
    std::mutex mu_;
    Connection* head_ = nullptr;
};

// Closes the connection once it has been idle for the limit between requests;
// WebSocket connections are watched by the socket.io heartbeat instead.
asio::awaitable<void> idle_watchdog(std::shared_ptr<Connection> conn, std::chrono::milliseconds limit) {
    auto deadline = conn->last_active + limit;
    for (;;) {
        conn->idle_timer->expires_at(deadline);
        co_await conn->idle_timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (conn->ended || conn->ws) co_return;
        auto now = std::chrono::steady_clock::now();
        if (conn->busy) {
            deadline = now + limit;
        } else if (now - conn->last_active >= limit) {
            conn->close();
            co_return;
        } else {
            deadline = conn->last_active + limit;
        }
    }
}

void Connection::watch_idle() {
    if (idle_timer) return;
    idle_timer.emplace(ex);
    asio::co_spawn(ex, idle_watchdog(shared_from_this(), idle_limit), asio::detached);
}

// An answer of a status alone.
Response bare(unsigned status) {
    Response out;
    out.status = status;
    return out;
}

// Whether the answer's head can be written by hand: no header of its own that
// the framing would have to merge with, and a status that carries a body.
bool plain_framing(const Response& resp) {
    if (resp.status < 200 || resp.status == 204 || resp.status == 304) return false;
    for (const auto& [name, value] : resp.headers) {
        if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
            beast::iequals(name, "connection")) {
            return false;
        }
    }
    return true;
}

// The head exactly as the library's serializer writes it: status line, the
// fields in the order they are set, the connection field, then the length.
void append_head(std::string& head, unsigned version, const Response& resp, bool keep_alive) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(resp.status);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
    if (!resp.content_type.empty()) {
        head += "Content-Type: ";
        head += resp.content_type;
        head += "\r\n";
    }
    for (const auto& [name, value] : resp.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (version == 11 && !keep_alive) head += "Connection: close\r\n";
    if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "Content-Length: ";
    head += std::to_string(resp.payload().size());
    head += "\r\n\r\n";
}

// Connections accepted at once when several wait, and checked together.
constexpr std::size_t kAcceptBatch = 16;

// Bodies up to this size go out in one piece with the head; larger ones are
// written from where they are, beside it.
constexpr std::size_t kCopyBodyLimit = 16 * 1024;

// What is left of an answer after the send that did not wait.
struct SendLeft {
    std::array<asio::const_buffer, 2> pieces{};
    std::size_t count = 0;
};

// Sends what the socket takes at once: an answer that fits the socket's buffer
// costs one call and no wake-up. True or false once settled (all sent, or the
// socket refused); nothing with `left` the rest to wait for room for.
std::optional<bool> send_now(Connection& conn, std::array<asio::const_buffer, 2> pieces, std::size_t count,
                             SendLeft& left) {
    if (conn.wrote) conn.no_delay();
    conn.wrote = true;
    std::array<iovec, 2> iov{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
        total += pieces[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = ::sendmsg(conn.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto done = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    if (done == total) return true;
    std::size_t first = 0;
    while (done >= pieces[first].size()) done -= pieces[first++].size();
    pieces[first] += done;
    left.count = 0;
    for (std::size_t i = first; i < count; ++i) left.pieces[left.count++] = pieces[i];
    return std::nullopt;
}

// The rest `send_now` left, once the socket has room. `watch`: the connection
// is watched for idleness from this wait on.
asio::awaitable<bool> send_rest(Connection& conn, SendLeft left, bool watch) {
    if (watch) conn.watch_idle();
    // The rest may go out in several writes.
    conn.no_delay();
    auto rest = std::span(left.pieces).first(left.count);
    auto [ec, n] = co_await asio::async_write(conn.socket(), rest, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> send_all(Connection& conn, std::string_view text) {
    SendLeft left;
    if (auto done = send_now(conn, {asio::buffer(text.data(), text.size())}, 1, left)) co_return *done;
    co_return co_await send_rest(conn, left, false);
}

// An answer as far as it goes without waiting: true or false once settled;
// nothing when `finish_response` must go on, from `left` when it is set.
// `head_only` answers a HEAD request: the header of the answer, its length
// included, without the body.
std::optional<bool> write_now(Connection& conn, unsigned version, const Response& resp, bool keep_alive,
                              bool head_only, SendLeft& left) {
    if ((version != 10 && version != 11) || !plain_framing(resp)) return std::nullopt;
    auto& head = conn.out;
    auto body = resp.payload();
    head.clear();
    // Room for the head's usual fields and a copied body, taken once.
    head.reserve(256 + (body.size() <= kCopyBodyLimit ? body.size() : 0));
    append_head(head, version, resp, keep_alive);
    if (head_only || body.size() <= kCopyBodyLimit) {
        if (!head_only) head += body;
        return send_now(conn, {asio::buffer(head)}, 1, left);
    }
    return send_now(conn, {asio::buffer(head), asio::buffer(body.data(), body.size())}, 2, left);
}

// Goes on where `write_now` stopped; `resp` stays where it is until then.
asio::awaitable<bool> finish_response(Connection& conn, SendLeft left, unsigned version, Response& resp,
                                      bool keep_alive, bool head_only) {
    if (left.count > 0) co_return co_await send_rest(conn, left, true);
    conn.watch_idle();
    auto& stream = conn.attached_stream();
    // The library may write the head and the body apart.
    conn.no_delay();
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
    if (!resp.content_type.empty()) res.set(bhttp::field::content_type, resp.content_type);
    for (auto& [name, value] : resp.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    res.body() = resp.kept_body ? std::string(*resp.kept_body) : std::move(resp.body);
    res.prepare_payload();
    if (head_only) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> write_response(Connection& conn, unsigned version, Response resp, bool keep_alive,
                                     bool head_only = false) {
    SendLeft left;
    if (auto done = write_now(conn, version, resp, keep_alive, head_only, left)) co_return *done;
    co_return co_await finish_response(conn, left, version, resp, keep_alive, head_only);
}

struct NextPiece {
    std::optional<std::string> piece;
    bool failed = false;
};

// The body's next piece with its failure as a value, so that a race around it
// never sees an exception.
asio::awaitable<NextPiece> next_piece(BodyStream& body) {
    NextPiece out;
    try {
        out.piece = co_await body.next();
    } catch (const std::exception& e) {
        spdlog::warn("[web] streamed body failed: {}", loggable(e));
        out.failed = true;
    }
    co_return out;
}

// A streamed answer: the head without a length, then each piece as it comes
// (as a chunk on HTTP/1.1; on HTTP/1.0 the end of the connection ends the
// body). True when the whole body went out; false when the client left, a
// write failed or the body failed (the answer is then cut short).
asio::awaitable<bool> write_streamed(Connection& conn, unsigned version, Response& resp, bool keep_alive,
                                     bool head_only, std::optional<CancelToken> gone) {
    const bool chunked = version == 11;
    std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    head += std::to_string(resp.status);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
    if (!resp.content_type.empty()) head += "Content-Type: " + resp.content_type + "\r\n";
    for (const auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (chunked && !keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await send_all(conn, head)) co_return false;
    if (head_only) co_return true;
    for (;;) {
        NextPiece next;
        if (gone) {
            auto raced = co_await (gone->wait() || next_piece(*resp.stream));
            if (raced.index() == 0) co_return false;
            next = std::get<1>(std::move(raced));
        } else {
            next = co_await next_piece(*resp.stream);
        }
        if (next.failed) co_return false;
        if (!next.piece) break;
        if (next.piece->empty()) continue;  // an empty chunk would end the body
        std::string framed;
        if (chunked) framed = fmt::format("{:x}\r\n", next.piece->size());
        framed += *next.piece;
        if (chunked) framed += "\r\n";
        if (!co_await send_all(conn, framed)) co_return false;
    }
    if (!chunked) co_return true;
    co_return co_await send_all(conn, "0\r\n\r\n");
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Reads taken at once in a row before one goes through the reactor: a client
// that always has its next request ready must not keep the worker to itself.
constexpr int kInlineReads = 16;

// The outcome of bytes read (`n`, or `rec` when the read failed) into `buffer`
// for `parser`: nothing while the request goes on.
std::optional<boost::system::error_code> took(RequestParser& parser, beast::flat_buffer& buffer, std::size_t n,
                                              const boost::system::error_code& rec) {
    buffer.commit(n);
    if (rec == asio::error::eof) {
        if (!parser.got_some()) return bhttp::error::end_of_stream;
        boost::system::error_code ec;
        parser.put_eof(ec);
        return ec;
    }
    if (rec) return rec;
    return std::nullopt;
}

// As much of one request into `parser` as is there, from what is left in
// `buffer` first and then straight from the socket: the outcome once the
// request is whole or failed, nothing when it has to wait for more (or give
// its turn up). Bytes already there are taken with one call: a read through
// the reactor hands even a read that finds them through the scheduler's
// queue before the parse goes on.
std::optional<boost::system::error_code> read_ready(Connection& conn, beast::flat_buffer& buffer,
                                                    RequestParser& parser, int& inline_reads) {
    parser.eager(true);
    for (;;) {
        boost::system::error_code ec;
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != bhttp::error::need_more) return ec;
            if (parser.is_done()) return boost::system::error_code{};
        }
        auto room = beast::read_size(buffer, 64 * 1024);
        if (room == 0) return bhttp::error::buffer_overflow;
        if (inline_reads >= kInlineReads) return std::nullopt;
        auto space = buffer.prepare(room);
        ssize_t got;
        do {
            got = ::recv(conn.fd, space.data(), space.size(), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        boost::system::error_code rec;
        if (got > 0) ++inline_reads;
        if (got == 0) rec = asio::error::eof;
        else if (got < 0) rec.assign(errno, asio::error::get_system_category());
        if (auto done = took(parser, buffer, got > 0 ? static_cast<std::size_t>(got) : 0, rec)) return done;
    }
}

// One whole request into `parser`, as the library's read gives it, going on
// where `read_ready` stopped.
asio::awaitable<boost::system::error_code> read_request(Connection& conn, beast::flat_buffer& buffer,
                                                        RequestParser& parser, int& inline_reads) {
    for (;;) {
        // Nothing yet, or a turn given up: a read, where a wait for readiness
        // would ask the kernel's poller to look at the socket again each time.
        inline_reads = 0;
        conn.watch_idle();
        auto space = buffer.prepare(beast::read_size(buffer, 64 * 1024));
        auto [rec, n] = co_await conn.socket().async_read_some(space, asio::as_tuple(asio::use_awaitable));
        if (auto done = took(parser, buffer, n, rec)) co_return *done;
        if (auto done = read_ready(conn, buffer, parser, inline_reads)) co_return *done;
    }
}

// Closing with unread request bytes would reset the connection before the
// client reads the answer: stop sending, then read and drop for a while.
asio::awaitable<void> drain_and_close(Connection& conn) {
    boost::system::error_code ec;
    auto& stream = conn.attached_stream();
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(2s);
    std::array<char, 16 * 1024> sink;
    for (std::size_t total = 0; total < 8 * kBodyLimit;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        total += n;
    }
}

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
    Impl(asio::io_context& io, std::shared_ptr<const Router> router, WebServerOptions options)
        : io(io), router(std::move(router)), options(std::move(options)) {
        if (!this->options.warmup) {
            this->options.warmup = std::make_shared<WarmupFlag>();
            this->options.warmup->ready = true;
        }
    }

    asio::io_context& io;
    std::shared_ptr<const Router> router;
    WebServerOptions options;
    std::atomic<std::uint16_t> bound_port{0};
    ConnectionSet connections;

    // What answers a request before any handler runs: the guard's or the
    // gate's refusal, or a path or method no route takes. Nothing when
    // `match` is given the route's handler, or socket.io's path is asked.
    std::optional<Response> before_route(Request& req, Router::Match& match) {
        if (auto refused = origin_guard::check(req, bound_port.load())) return refused;
        if (auto refused = auth_layer::gate(*options.warmup, req)) return refused;
        if (options.socket_io && engine::is_endpoint_path(req.path)) return std::nullopt;
        match = router->match(req);
        switch (match.outcome) {
            case Router::Outcome::found: return std::nullopt;
            case Router::Outcome::no_path: return bare(404);
            case Router::Outcome::no_method: {
                auto refused = bare(405);
                refused.headers = {{"Allow", allow_header(match.allowed)}};
                return refused;
            }
            case Router::Outcome::bad_param: return Response::text(400, "Invalid URL: cannot decode path parameter");
        }
        return std::nullopt;
    }

    // The cross-origin layer around the guard, the gate and the route, in
    // one frame.
    asio::awaitable<Response> respond(Request& req) {
        if (cors_layer::is_preflight(req)) co_return cors_layer::preflight(req);
        Router::Match match;
        auto resp = before_route(req, match);
        if (!resp && !match.handler) resp = co_await engine::handle_polling(*options.socket_io, req);
        if (!resp) {
            try {
                resp = co_await (*match.handler)(req);
            } catch (const std::exception& e) {
                spdlog::error("[web] {} {} failed: {}", method_name(req.method), req.path, loggable(e));
                resp = Response::text(500, "Internal Server Error");
            }
        }
        cors_layer::decorate(req, *resp);
        co_return std::move(*resp);
    }

    // The refusal of a socket.io WebSocket upgrade, or nullopt to accept it.
    // `sid` gets the session the accepted upgrade is for: the one that was checked.
    std::optional<Response> refuse_upgrade(Request& req, std::string& sid) {
        std::optional<Response> refused = origin_guard::check(req, bound_port.load());
        if (!refused) refused = auth_layer::gate(*options.warmup, req);
        if (!refused) {
            auto check = engine::check_upgrade(*options.socket_io, req);
            refused = std::move(check.refusal);
            sid = std::move(check.sid);
        }
        if (refused) cors_layer::decorate(req, *refused);
        return refused;
    }

    // Whether the peer's socket belongs to this process's user; logs a refusal.
    // Every account of the machine can reach the loopback port, and the routes
    // answer secrets and open shells. `owner` is what the kernel's tables said
    // of the peer's socket: nothing when it is not there, or when the
    // connection was reset before its own address could be read.
    static bool same_user(Connection& conn, const std::optional<uid_t>& owner, const tcp::endpoint& peer) {
        static const uid_t self_uid = ::geteuid();
        if (!owner) {
            // Gone without a byte, as the rebind watcher's probe does: nothing to tell.
            char byte;
            if (::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
            spdlog::warn("[web] refused a connection from {}: its socket is not in the kernel's tables",
                         format_address(peer.address().to_string(), peer.port()));
            return false;
        }
        if (*owner == self_uid) return true;
        spdlog::warn("[web] refused a connection from uid {} at {}: not this process's user", *owner,
                     format_address(peer.address().to_string(), peer.port()));
        return false;
    }

    // Serves a connection from its owner's check to its end, request after
    // request, in one frame, counted in `live_here` meanwhile when it is
    // served on a serving thread (`counted`: already counted when handed on).
    static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> held,
                                                  std::optional<uid_t> owner, tcp::endpoint peer, bool counted) {
        struct Counted {
            bool on;
            ~Counted() {
                if (on) --live_here;
            }
        } counted_here{counted || runtime::serving_here().has_value()};
        if (counted_here.on && !counted) ++live_here;
        auto& conn = *held;
        if (!same_user(conn, owner, peer)) {
            if (co_await write_response(conn, 11, refusal(403, 403, "forbidden"), false)) {
                co_await drain_and_close(conn);
            }
            // A refusal that had to wait for room started the watchdog.
            conn.finish();
            co_return;
        }
        self->connections.add(conn);
        // However the requests end.
        struct Ended {
            Impl& self;
            Connection& conn;
            ~Ended() {
                self.connections.remove(conn);
                conn.ended = true;
                conn.finish();
            }
        } ended{*self, conn};
        try {
            beast::flat_buffer buffer;
            int inline_reads = 0;
            for (;;) {
                RequestParser parser;
                parser.body_limit(kBodyLimit);
                parser.header_limit(64 * 1024);
                // A request that is all there is read without a frame of its own.
                boost::system::error_code ec;
                if (auto ready = read_ready(conn, buffer, parser, inline_reads)) ec = *ready;
                else ec = co_await read_request(conn, buffer, parser, inline_reads);
                conn.last_active = std::chrono::steady_clock::now();
                if (ec == bhttp::error::body_limit) {
                    co_await write_response(conn, 11, Response::text(413, "Failed to buffer the request body: length limit exceeded"), false);
                    co_await drain_and_close(conn);
                    co_return;
                }
                if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
                    ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
                    co_return;
                }
                if (ec) {
                    co_await write_response(conn, 11, Response::text(400, "Bad Request"), false);
                    co_return;
                }
                auto& beast_req = parser.get();
                // Two Host lines could name two different targets (RFC 9112, 3.2).
                if (beast_req.count(bhttp::field::host) > 1) {
                    co_await write_response(conn, beast_req.version(), Response::text(400, "Bad Request"), false);
                    co_return;
                }
                BeastHeaders headers(beast_req);
                Request req;
                req.method = to_method(beast_req.method());
                req.target = std::string_view(beast_req.target().data(), beast_req.target().size());
                auto qmark = req.target.find('?');
                req.path = req.target.substr(0, qmark);
                if (req.path.empty()) req.path = "/";
                if (qmark != std::string_view::npos) req.query = req.target.substr(qmark + 1);
                req.body = beast_req.body();
                req.registry = self->options.registry;
                req.headers = &headers;

                if (conn.inside && req.path != self->options.sandbox_route) {
                    spdlog::warn("[web] refused {} {} from a process inside the assistant's sandbox",
                                 method_name(req.method), req.path);
                    co_await write_response(conn, beast_req.version(), refusal(403, 403, "forbidden"), false);
                    co_return;
                }

                if (self->options.socket_io && engine::is_endpoint_path(req.path) && websocket::is_upgrade(beast_req)) {
                    std::string sid;
                    if (auto refused = self->refuse_upgrade(req, sid)) {
                        if (!co_await write_response(conn, beast_req.version(), std::move(*refused), parser.keep_alive()) ||
                            !parser.keep_alive()) {
                            co_return;
                        }
                        continue;
                    }
                    auto upgrade = parser.release();
                    auto& stream = conn.attached_stream();
                    conn.no_delay();
                    conn.ws.emplace(std::move(stream));
                    conn.ws->set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
                    auto [aec] = co_await conn.ws->async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
                    if (aec) co_return;
                    co_await engine::run_websocket(*self->options.socket_io, *conn.ws, std::move(sid));
                    co_return;
                }

                // As the parse found it: the message would read its Connection field again.
                bool keep_alive = parser.keep_alive();
                // The answer is owed however long the handler takes; a client that
                // then stops reading it is idle again.
                conn.busy = true;
                std::optional<Response> resp;
                bool head_only = req.method == Method::head;
                {
                    ClientWatch watch(conn, req);
                    resp = co_await self->respond(req);
                    if (resp->stream) {
                        // The body is made while it is sent: the client can still leave in between.
                        const bool http11 = beast_req.version() == 11;
                        const bool whole = co_await write_streamed(conn, beast_req.version(), *resp, keep_alive && http11,
                                                                   head_only, req.client_gone());
                        resp.reset();
                        conn.busy = false;
                        conn.last_active = std::chrono::steady_clock::now();
                        if (!whole || !keep_alive || !http11) co_return;
                        continue;
                    }
                }
                conn.busy = false;
                conn.last_active = std::chrono::steady_clock::now();
                // Most answers go out whole at once: no frame for their write.
                SendLeft left;
                auto sent = write_now(conn, beast_req.version(), *resp, keep_alive, head_only, left);
                if (!sent) sent = co_await finish_response(conn, left, beast_req.version(), *resp, keep_alive, head_only);
                if (!*sent || !keep_alive) co_return;
                conn.last_active = std::chrono::steady_clock::now();
            }
        } catch (const std::exception& e) {
            spdlog::debug("[web] connection ended: {}", e.what());
        }
    }

    // While a request is handled, a client that closes its end (or resets it)
    // cancels the request's `client_gone`, so that long handlers can stop.
    // Both sides run on the connection's executor; the flag ends the watch.
    class ClientWatch final : public ClientWatchSource {
    public:
        ClientWatch(Connection& conn, Request& req) : conn_(conn), req_(req) { req.client_watch = this; }
        ~ClientWatch() override {
            req_.client_watch = nullptr;
            if (!gone_) return;
            state_->active = false;
            boost::system::error_code ignored;
            conn_.socket().cancel(ignored);
        }
        ClientWatch(const ClientWatch&) = delete;
        ClientWatch& operator=(const ClientWatch&) = delete;

        // Asked on the connection's executor, with the request read whole: the
        // socket has no other reader until the answer is written.
        CancelToken client_gone() override {
            if (!gone_) {
                gone_.emplace();
                conn_.socket();
                state_ = std::make_shared<State>();
                asio::co_spawn(conn_.ex, watch(conn_, state_, *gone_), asio::detached);
            }
            return *gone_;
        }

    private:
        struct State {
            bool active = true;
        };

        // A coroutine of its own: its parameters live in its frame.
        static asio::awaitable<void> watch(Connection& conn, std::shared_ptr<State> state, CancelToken gone) {
            auto& socket = conn.socket();
            // The answer may be out before the watch starts.
            while (state->active) {
                auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
                if (!state->active) co_return;
                char byte;
                ssize_t n = ::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                // A readiness raised by bytes the request's own read already took: wait on.
                if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                // Bytes of a next request leave the client's end unknown until that request is read.
                if (ec || n <= 0) gone.cancel();
                co_return;
            }
        }

        Connection& conn_;
        Request& req_;
        std::optional<CancelToken> gone_;
        // Made with the watch: most answers never start one.
        std::shared_ptr<State> state_;
    };

    // The connections open on the serving thread this runs on: it takes a
    // lone connection to serve itself only while it has none.
    static inline thread_local int live_here = 0;

    // Connections taken from the listener together, checked with one request
    // to the kernel.
    // Each socket is served on its executor; those never handed on are closed here.
    struct Accepted {
        Accepted() = default;
        Accepted(Accepted&&) = default;
        Accepted& operator=(Accepted&&) = delete;
        ~Accepted() {
            for (int fd : fds) {
                if (fd >= 0) ::close(fd);
            }
        }
        // Held in place: a batch is small, and most are of one connection.
        boost::container::static_vector<int, kAcceptBatch> fds;
        boost::container::static_vector<asio::any_io_executor, kAcceptBatch> executors;
        boost::container::static_vector<PeerEnds, kAcceptBatch> ends;
        void add(int fd, const asio::any_io_executor& ex, const tcp::endpoint& peer) {
            fds.push_back(fd);
            executors.push_back(ex);
            ends.push_back({{}, peer});
        }
    };

    // Looks up who owns each connection of `batch`, then serves each on its
    // own executor; while a sandbox is alive, once the judge has said whether
    // a sandbox's process holds it. `local` is the
    // listener's own address when it is bound to one. `here`: run on the
    // serving thread of a lone connection, which counts it there at once.
    static void check_and_serve(const std::shared_ptr<Impl>& self, Accepted batch,
                                const std::optional<tcp::endpoint>& local, bool here) {
        auto& ends = batch.ends;
        // A connection reset before its own address was read has nobody left to answer.
        std::array<bool, kAcceptBatch> reset{};
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (local) {
                ends[i].local = *local;
                continue;
            }
            auto length = static_cast<socklen_t>(ends[i].local.capacity());
            reset[i] = ::getsockname(batch.fds[i], ends[i].local.data(), &length) != 0;
            if (!reset[i]) ends[i].local.resize(length);
        }
        std::array<std::optional<PeerSocket>, kAcceptBatch> found;
        peer_sockets(ends, std::span(found).first(ends.size()));
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const auto& ex = batch.executors[i];
            auto conn = std::make_shared<Connection>(ex, std::exchange(batch.fds[i], -1), ends[i].peer.protocol(),
                                                     self->options.idle_limit);
            std::optional<uid_t> owner;
            if (!reset[i] && found[i]) owner = found[i]->uid;
            // Counted before its thread looks for the next connection.
            if (here) ++live_here;
            asio::co_spawn(ex, serve_connection(self, std::move(conn), owner, ends[i].peer, here), asio::detached);
        }
    }

    asio::any_io_executor connection_executor() {
        if (options.connection_executor) return options.connection_executor();
        return asio::make_strand(io);
    }

    // The bound listening socket. One acceptor at a time watches it: the
    // workers', or that of the serving thread a lone connection was handed,
    // which then takes the next connections itself, so that a client
    // connecting afresh for each request wakes that one thread alone. Both
    // watching at once would wake both for every connection.
    struct Listener {
        using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        explicit Listener(asio::io_context& io) : released(io, 1) {}
        ~Listener() {
            if (fd >= 0) ::close(fd);
        }
        int fd = -1;
        tcp protocol = tcp::v4();
        // Its address as bound.
        tcp::endpoint bound;
        // A listener bound to one address gives every connection that address
        // as its own; one bound to any address needs each connection asked.
        std::optional<tcp::endpoint> local;
        std::atomic<bool> stopped{false};
        // Its watch gave `released` to `serve`, which took it.
        bool released_taken = false;
        std::mutex mu;
        // Cancels the wait of the acceptor watching now, on its executor.
        std::function<void()> cancel_watch;
        // Given once, by the watch that found the listener stopped, after it
        // closed its acceptor.
        Channel released;
    };

    // A serving thread gives the watch back to the workers after this long
    // without a connection, so that its thread can end.
    static constexpr auto kWatchIdle = 1s;

    struct Watch {
        explicit Watch(const asio::any_io_executor& ex) : acceptor(ex), idle(ex) {}
        tcp::acceptor acceptor;
        asio::steady_timer idle;
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        bool give_up = false;
    };

    // Checks once a second whether the watch has gone a whole second without a connection.
    static void arm_idle(const std::shared_ptr<Watch>& w) {
        w->idle.expires_at(w->last + kWatchIdle);
        w->idle.async_wait([weak = std::weak_ptr<Watch>(w)](boost::system::error_code ec) {
            auto w = weak.lock();
            if (ec || !w) return;
            if (std::chrono::steady_clock::now() - w->last < kWatchIdle) return arm_idle(w);
            w->give_up = true;
            boost::system::error_code ignored;
            w->acceptor.cancel(ignored);
        });
    }

    // The listening socket's waiting connections, taken bare (at most a batch):
    // a place to serve is chosen only for a connection that came.
    using Taken = boost::container::static_vector<std::pair<int, tcp::endpoint>, kAcceptBatch>;
    static Taken take_waiting(int fd, boost::system::error_code& ec, std::size_t most = kAcceptBatch) {
        Taken taken;
        while (!ec && taken.size() < most) {
            tcp::endpoint peer;
            socklen_t length = static_cast<socklen_t>(peer.capacity());
            int got = ::accept4(fd, peer.data(), &length, SOCK_CLOEXEC);
            if (got < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
                break;
            }
            peer.resize(length);
            taken.emplace_back(got, peer);
        }
        return taken;
    }

    // Watches the listener from the executor it runs on: the workers' (`home`)
    // or a serving thread's. Ends when the listener is stopped (then gives
    // `released`), or when it hands the watch on. Every connection goes one
    // way from its accept to its first byte: taken, given the executor that
    // serves it, checked (its owner, then whether a sandbox's process holds
    // it) and served there.
    static asio::awaitable<void> watch(std::shared_ptr<Impl> self, std::shared_ptr<Listener> listener, bool home) {
        auto ex = co_await asio::this_coro::executor;
        auto w = std::make_shared<Watch>(ex);
        auto finish = [&] {
            boost::system::error_code ignored;
            w->acceptor.close(ignored);
            channel_wake(listener->released, boost::system::error_code{});
        };
        for (;;) {
            {
                std::lock_guard lock(listener->mu);
                if (listener->stopped) break;
                boost::system::error_code ec;
                int fd = ::fcntl(listener->fd, F_DUPFD_CLOEXEC, 0);
                if (fd < 0) ec.assign(errno, asio::error::get_system_category());
                else w->acceptor.assign(listener->protocol, fd, ec);
                if (!ec) {
                    listener->cancel_watch = [ex, weak = std::weak_ptr<Watch>(w)] {
                        asio::post(ex, [weak] {
                            boost::system::error_code ignored;
                            if (auto w = weak.lock()) w->acceptor.cancel(ignored);
                        });
                    };
                    break;
                }
                if (fd >= 0) ::close(fd);
                spdlog::warn("[web] cannot watch the listener: {}", ec.message());
            }
            if (!home) {
                // Out of descriptors: the workers keep trying.
                asio::co_spawn(asio::make_strand(self->io), watch(self, listener, true), asio::detached);
                co_return;
            }
            asio::steady_timer pause(ex, 100ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!w->acceptor.is_open()) {
            finish();
            co_return;
        }
        if (!home) arm_idle(w);
        const int fd = w->acceptor.native_handle();
        // Looks taken without a wait in a row, after connections served here.
        std::size_t looks = 0;
        bool look_again = false;
        for (;;) {
            if (listener->stopped) break;
            if (w->give_up) {
                // The workers watch again; this thread ends when its connections have.
                boost::system::error_code ignored;
                w->acceptor.close(ignored);
                asio::co_spawn(asio::make_strand(self->io), watch(self, listener, true), asio::detached);
                co_return;
            }
            boost::system::error_code ec;
            if (look_again && looks < kAcceptBatch) {
                ++looks;
            } else {
                looks = 0;
                // The wait asks the kernel's poller again: it ends at once when
                // connections are already waiting, so none is looked for first.
                auto [wec] = co_await w->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
                if (wec == asio::error::operation_aborted) continue;
                ec = wec;
            }
            const bool after_serving = std::exchange(look_again, false);
            // A serving thread with nothing else to serve takes one connection
            // and serves it before it looks for more: the look that tells a
            // lone connection from several then comes after its answer, and
            // takes all that wait, so that several are spread over the threads.
            const bool free_here = !home && live_here == 0;
            auto taken = take_waiting(fd, ec, free_here && !after_serving ? 1 : kAcceptBatch);
            if (taken.empty()) {
                if (ec) {
                    // Out of descriptors and the like: wait a little instead of spinning.
                    spdlog::warn("[web] accept failed: {}", ec.message());
                    asio::steady_timer pause(ex, 100ms);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                continue;
            }
            w->last = std::chrono::steady_clock::now();
            Accepted batch;
            if (taken.size() > 1) {
                // Several are checked on a worker, with one request to the
                // kernel: the accepts are the one step taken in turn, and the
                // next ones wait on nothing else.
                for (auto& [taken_fd, peer] : taken) batch.add(taken_fd, self->connection_executor(), peer);
                asio::post(self->io, [self, listener, batch = std::move(batch)]() mutable {
                    check_and_serve(self, std::move(batch), listener->local, false);
                });
                continue;
            }
            // A lone connection is checked on the thread that serves it (here,
            // when this one is free): through another worker first, it would
            // wake two threads.
            const auto target = free_here ? ex : self->connection_executor();
            batch.add(taken[0].first, target, taken[0].second);
            if (free_here) {
                check_and_serve(self, std::move(batch), listener->local, true);
                look_again = true;
                continue;
            }
            // From the workers, the watch goes with it to its serving thread,
            // which then takes the next connections itself.
            const bool serving = runtime::is_serving(target);
            const bool with_watch = home && serving;
            if (with_watch) {
                boost::system::error_code ignored;
                w->acceptor.close(ignored);
            }
            asio::post(target, [self, listener, target, with_watch, serving, batch = std::move(batch)]() mutable {
                check_and_serve(self, std::move(batch), listener->local, serving);
                if (with_watch) asio::co_spawn(target, watch(self, listener, false), asio::detached);
            });
            if (with_watch) co_return;
        }
        finish();
    }

    // Serves the tool bridge on a listener inside a sandbox's own network:
    // whoever connects there is one of that sandbox's processes. Stops when
    // the result is released; its connections end with their peers.
    static std::shared_ptr<void> serve_inside(const std::shared_ptr<Impl>& self, int fd) {
        auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(self->io));
        boost::system::error_code ec;
        acceptor->assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            spdlog::warn("[web] cannot watch a sandbox's tool bridge listener: {}", ec.message());
            return nullptr;
        }
        asio::co_spawn(acceptor->get_executor(), [self, acceptor]() -> asio::awaitable<void> {
            for (;;) {
                auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
                if (wec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                boost::system::error_code ec = wec;
                auto taken = ec ? Taken{} : take_waiting(acceptor->native_handle(), ec);
                if (taken.empty() && ec) {
                    spdlog::warn("[web] accept on a sandbox's tool bridge failed: {}", ec.message());
                    asio::steady_timer pause(acceptor->get_executor(), 100ms);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                for (auto& [conn_fd, peer] : taken) {
                    auto ex = self->connection_executor();
                    auto conn = std::make_shared<Connection>(ex, conn_fd, tcp::v4(), self->options.idle_limit);
                    conn->inside = true;
                    // Only this user's processes (or root's) can enter the sandbox's namespaces.
                    const std::optional<uid_t> owner = ::geteuid();
                    asio::co_spawn(ex, serve_connection(self, std::move(conn), owner, peer, false), asio::detached);
                }
            }
        }, asio::detached);
        return std::shared_ptr<void>(acceptor.get(), [acceptor](void*) {
            asio::post(acceptor->get_executor(), [acceptor] {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            });
        });
    }

    // Watches each of `listeners` until it is stopped.
    asio::awaitable<void> serve(std::vector<std::shared_ptr<Listener>> listeners) {
        for (auto& listener : listeners) {
            asio::co_spawn(asio::make_strand(io), watch(shared_from_this(), listener, true), asio::detached);
        }
        for (auto& listener : listeners) {
            auto [ec] = co_await listener->released.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            listener->released_taken = true;
        }
    }

    // Stops the watch wherever it is and waits until its acceptor is closed.
    static asio::awaitable<void> stop(Listener& listener) {
        std::function<void()> cancel;
        {
            std::lock_guard lock(listener.mu);
            listener.stopped = true;
            cancel = std::move(listener.cancel_watch);
        }
        if (cancel) cancel();
        if (!listener.released_taken) co_await listener.released.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // Ends once a rebind signal finds any of `listeners` no longer accepting.
    asio::awaitable<void> wait_listener_dead(std::vector<tcp::endpoint> listeners) {
        for (;;) {
            co_await rebind_signal().wait();
            for (const auto& at : listeners) {
                // if/else, not ?: around co_await: the compiler is unreliable there.
                bool alive;
                if (options.probe) alive = co_await options.probe(at.address().to_string(), at.port());
                else alive = co_await listener_alive(at.address().to_string(), at.port());
                if (!alive) co_return;
            }
        }
    }

    // A listener on `at`, or nothing with the failure in `ec`. Its port is
    // never shared (no SO_REUSEPORT): nobody else can listen there meanwhile.
    std::shared_ptr<Listener> bind_listener(const tcp::endpoint& at, boost::system::error_code& ec) {
        tcp::acceptor acceptor(io);
        acceptor.open(at.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        auto listener = std::make_shared<Listener>(io);
        if (!ec) listener->bound = acceptor.local_endpoint(ec);
        // Lets the accepts after the first stop at an empty queue.
        if (!ec) acceptor.non_blocking(true, ec);
        if (ec) return nullptr;
        if (!listener->bound.address().is_unspecified()) listener->local = listener->bound;
        listener->protocol = listener->bound.protocol();
        // Watched by one acceptor at a time, each with a descriptor of its own.
        listener->fd = acceptor.release();
        return listener;
    }

    // The listeners of one generation: on the binding, then on the loopback
    // address of the other family beside it, on the same port, so that
    // `localhost` leads to this process whichever address the resolver
    // gives first. Throws the bind failure of any it must hold: another
    // process on that address would be served the owner's requests.
    std::vector<std::shared_ptr<Listener>> bind_all(std::uint16_t port) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(options.binding, ec);
        for (int tries = 1;; ++tries) {
            std::vector<std::shared_ptr<Listener>> out;
            if (!ec) out.push_back(bind_listener({address, port}, ec));
            if (ec) throw Error("bind tcp listener failed:" + format_address(options.binding, port), Error(ec.message()));
            const auto other = loopback_beside(address);
            if (!other) return out;
            const tcp::endpoint at(*other, out.front()->bound.port());
            if (auto beside = bind_listener(at, ec)) {
                out.push_back(std::move(beside));
                return out;
            }
            if (other->is_v6() && (ec == boost::system::errc::address_not_available ||
                                   ec == boost::system::errc::address_family_not_supported)) {
                if (!std::exchange(no_ipv6_told, true)) {
                    spdlog::info("[web] no IPv6 loopback on this host ({}): listening on {} alone", ec.message(),
                                 format_address(options.binding, at.port()));
                }
                return out;
            }
            // A port the system chose may be taken on the other address: it chooses again.
            if (port == 0 && ec == boost::system::errc::address_in_use && tries < 8) {
                ec.clear();
                continue;
            }
            throw Error("bind tcp listener failed:" + format_address(other->to_string(), at.port()),
                        Error(ec.message()));
        }
    }
    // The absence of IPv6 is logged at the first bind alone.
    bool no_ipv6_told = false;
};

WebServer::WebServer(asio::io_context& io, std::shared_ptr<const Router> router, WebServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(options))) {}

WebServer::~WebServer() = default;

std::uint16_t WebServer::port() const { return impl_->bound_port.load(); }

asio::awaitable<std::string> WebServer::run() {
    auto impl = impl_;
    auto& options = impl->options;
    std::uint16_t port = options.port;
    bool first = true;
    for (;;) {
        auto listeners = impl->bind_all(port);
        port = listeners.front()->bound.port();
        const auto address = format_address(options.binding, port);
        impl->bound_port = port;
        std::vector<tcp::endpoint> bound;
        for (const auto& listener : listeners) {
            bound.push_back(listener->bound);
            own_listener::add(listener->bound.address().to_string(), port);
            spdlog::info("[web] bind tcp listener: {}", format_address(listener->bound.address().to_string(), port));
        }
        if (first) {
            first = false;
            if (options.on_started) options.on_started(port);
            sandbox_network::set_bridge(port, [weak = std::weak_ptr<Impl>(impl)](int fd) -> std::shared_ptr<void> {
                auto self = weak.lock();
                if (!self) {
                    ::close(fd);
                    return nullptr;
                }
                return Impl::serve_inside(self, fd);
            });
        }

        auto outcome = co_await (impl->serve(listeners) || impl->wait_listener_dead(bound));
        for (const auto& listener : listeners) {
            co_await Impl::stop(*listener);
            own_listener::remove(listener->bound.address().to_string(), port);
            ::close(std::exchange(listener->fd, -1));
        }
        impl->connections.close_all();
        if (options.socket_io) options.socket_io->close_all();
        if (outcome.index() == 0) {
            sandbox_network::set_bridge(0, {});
            co_return "web server stopped";
        }
        spdlog::warn("[web] 监听 {} 在挂起后已失效, 重新绑定", address);
    }
}

// --- rebind signal ---

struct RebindSignal::State {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mu;
    std::list<Channel*> waiters;
};

RebindSignal::RebindSignal() : state_(std::make_shared<State>()) {}

void RebindSignal::raise() {
    std::lock_guard lock(state_->mu);
    for (auto* waiter : state_->waiters) channel_wake(*waiter);
}

asio::awaitable<void> RebindSignal::wait() {
    State::Channel channel(co_await asio::this_coro::executor, 1);
    auto state = state_;
    std::list<State::Channel*>::iterator it;
    {
        std::lock_guard lock(state->mu);
        it = state->waiters.insert(state->waiters.end(), &channel);
    }
    struct Unregister {
        State& state;
        std::list<State::Channel*>::iterator it;
        ~Unregister() {
            std::lock_guard lock(state.mu);
            state.waiters.erase(it);
        }
    } unregister{*state, it};
    co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

RebindSignal& rebind_signal() {
    static RebindSignal signal;
    return signal;
}

asio::awaitable<bool> listener_alive(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) co_return false;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, 1s);
    auto outcome = co_await (socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return false;
    socket.close(ec);
    co_return true;
}

asio::awaitable<void> watch_resume() {
    auto read = [](clockid_t clock) {
        timespec ts{};
        clock_gettime(clock, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto gap = read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
    for (;;) {
        timer.expires_after(2s);
        co_await timer.async_wait(asio::use_awaitable);
        // The monotonic clock stops while the system sleeps; the boot clock does not.
        auto now_gap = read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
        if (now_gap - gap > 1s) {
            spdlog::info("[web] system resumed, checking the listener");
            rebind_signal().raise();
        }
        gap = now_gap;
    }
}

}  // namespace velmora::http
