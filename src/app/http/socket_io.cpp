// Engine.IO 4 (long-polling with upgrade, and WebSocket) and Socket.IO 5 for
// the one namespace of the local server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <span>
#include <unordered_map>
#include <vector>

#include "app/http/json_scan.hpp"
#include "app/http/socket_io_engine.hpp"
#include "base/continuation_strand.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace velmora::race_ops;

asio::awaitable<void> SocketListener::on_connection(std::shared_ptr<WsSocket>) { co_return; }
asio::awaitable<void> SocketListener::on_msg(std::shared_ptr<WsSocket>, SocketMessage) { co_return; }
asio::awaitable<void> SocketListener::on_disconnect(std::shared_ptr<WsSocket>) { co_return; }

namespace {

constexpr char kRecordSeparator = '\x1e';
// Inbound messages waiting for the listener before the reader stops reading.
constexpr std::size_t kInboundLimit = 256;
// Attachments one binary packet may announce.
constexpr std::size_t kMaxAttachments = 64;
// Bytes of queued packets beyond which bulk output waits for the writer.
constexpr std::size_t kBulkQueueBytes = 2 << 20;
// How long, and up to how many packets, the WebSocket writer holds packets
// queued with `soon` so that they leave in one segment.
constexpr auto kHoldFor = std::chrono::milliseconds(4);
constexpr std::size_t kHoldPackets = 64;
// A packet up to this size, sent while the WebSocket's writer is idle and
// the socket has nothing waiting, is written by the sender itself: terminal
// echo then leaves on the thread that read it, with no hand-off.
constexpr std::size_t kDirectBytes = 4096;
// Buffers of sent packets kept for the next ones, and the largest kept.
constexpr std::size_t kSparePackets = 2 * kHoldPackets;
constexpr std::size_t kSpareBytes = 4096;

// A wake-up that any thread may raise; one waiter at a time.
class Signal {
public:
    explicit Signal(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
    void notify() { channel_wake(channel_); }
    asio::awaitable<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

std::string random_id() {
    unsigned char bytes[15];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("random bytes unavailable");
    std::string out(beast::detail::base64::encoded_size(sizeof bytes), '\0');
    out.resize(beast::detail::base64::encode(out.data(), bytes, sizeof bytes));
    for (auto& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    std::string out(beast::detail::base64::encoded_size(data.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), data.data(), data.size()));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(beast::detail::base64::decoded_size(text.size()), '\0');
    auto [written, read] = beast::detail::base64::decode(out.data(), text.data(), text.size());
    if (read != text.size()) return std::nullopt;
    out.resize(written);
    return out;
}


// The io_context executor under a connection's strand: sessions take a strand
// of their own, never one nested in a connection's (which would run inline).
asio::any_io_executor base_executor(asio::any_io_executor ex) {
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    if (auto* strand = ex.target<IoStrand>()) return strand->get_inner_executor();
    return ex;
}

// A session's strand. What a worker hands it runs on that worker once the
// worker's current task yields, instead of waking another one (a wake-up of
// another thread costs more than most hand-overs).
asio::any_io_executor session_strand(asio::any_io_executor ex) {
    return continuation_strand(base_executor(std::move(ex)));
}

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// The same for a plain name (printable ASCII with nothing to escape), which
// every event name is, without building a JSON value per packet.
void append_json_string(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += json_string(text);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

Response engine_error(int code, std::string_view message) {
    return Response::json(400, nlohmann::json{{"code", code}, {"message", message}}.dump());
}

Response engine_text(std::string body) { return Response{200, "text/plain; charset=UTF-8", std::move(body), {}}; }

struct Query {
    std::string_view eio, transport, sid;
};

Query parse_query(std::string_view query) {
    Query q;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == "EIO") q.eio = value;
        else if (key == "transport") q.transport = value;
        else if (key == "sid") q.sid = value;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return q;
}

enum class Transport { polling, websocket };
enum class NsState { none, connecting, connected };

struct OutPacket {
    bool binary;
    std::string data;  // a whole Engine.IO text packet, or raw attachment bytes
    // Where the array that later output may join starts (0: none).
    std::size_t array_at = 0;
    // The rest of a WebSocket frame already begun on the socket: written as
    // it stands, not as a message of its own.
    bool framed = false;
};

// The head of an unmasked, unfragmented WebSocket text frame of `size`
// bytes, as the server sends it; its length.
std::size_t text_frame_head(unsigned char (&head)[10], std::size_t size) {
    head[0] = 0x81;
    if (size < 126) {
        head[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xffff) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(size >> 8);
        head[3] = static_cast<unsigned char>(size);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    return 10;
}

}  // namespace

class Session;

struct SocketIoEndpoint::Core : std::enable_shared_from_this<SocketIoEndpoint::Core> {
    explicit Core(SocketIoOptions o) : options(std::move(o)) {}

    SocketIoOptions options;
    std::atomic<std::shared_ptr<SocketListener>> listener;
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;

    std::shared_ptr<Session> create(Transport transport, asio::any_io_executor ex);
    std::shared_ptr<Session> find(std::string_view sid) {
        std::lock_guard lock(mu);
        auto it = sessions.find(std::string(sid));
        return it == sessions.end() ? nullptr : it->second;
    }
    void remove(const std::string& sid) {
        std::lock_guard lock(mu);
        sessions.erase(sid);
    }
    std::shared_ptr<SocketListener> current_listener() {
        static auto fallback = std::make_shared<SocketListener>();
        auto l = listener.load();
        return l ? l : fallback;
    }
    // The namespace prefix of outbound packets ("" for "/").
    std::string ns_prefix() const {
        return options.default_namespace == "/" ? std::string() : options.default_namespace + ",";
    }
};

// The packets of one connection to the namespace come with the generation
// of that connection: a client that leaves the namespace and connects again
// on the same session starts a new one, and what was queued or said for the
// old socket no longer goes out in the new one's name.
using Generation = std::uint64_t;

class Session : public std::enable_shared_from_this<Session> {
public:
    using Core = SocketIoEndpoint::Core;

    Session(std::shared_ptr<Core> core, asio::any_io_executor ex, Transport transport)
        : core_(std::move(core)),
          ex_(session_strand(std::move(ex))),
          sid_(random_id()),
          transport_(transport),
          out_signal_(ex_),
          in_signal_(ex_),
          space_signal_(ex_),
          pong_signal_(ex_),
          close_signal_(ex_),
          connect_signal_(ex_) {}
    ~Session() {
        if (direct_fd_ >= 0) ::close(direct_fd_);
    }

    const std::string& sid() const { return sid_; }
    std::size_t max_packet() const { return core_->options.max_payload; }

    bool connected(Generation gen) const {
        std::lock_guard lock(mu_);
        return live_locked(gen);
    }

    void emit(Generation gen, std::string_view event, std::string_view data_json) const {
        std::string pkt;
        pkt.reserve(data_json.size() + event.size() + core_->options.default_namespace.size() + 8);
        begin_packet(pkt, event);
        pkt += data_json;
        pkt += ']';
        OutPacket packet{false, std::move(pkt)};
        push_user(gen, std::span(&packet, 1));
    }

    void emit_binary(Generation gen, std::string_view event, std::string_view data_json,
                     std::vector<std::string> attachments) const {
        std::vector<OutPacket> packets;
        packets.push_back({false, "45" + std::to_string(attachments.size()) + "-" + core_->ns_prefix() + "[" +
                                      json_string(event) + "," + std::string(data_json) + "]"});
        for (auto& a : attachments) packets.push_back({true, std::move(a)});
        push_user(gen, packets);
    }

    void begin_packet(std::string& out, std::string_view event) const {
        out += "42";
        if (core_->options.default_namespace != "/") {
            out += core_->options.default_namespace;
            out += ',';
        }
        out += '[';
        append_json_string(out, event);
        out += ',';
    }

    std::string new_packet(std::string_view event, std::size_t capacity) const {
        std::string out;
        {
            std::lock_guard lock(mu_);
            if (!spare_.empty()) {
                out.swap(spare_.back());
                spare_.pop_back();
            }
        }
        out.reserve(capacity);
        begin_packet(out, event);
        return out;
    }

    bool send_packet(Generation gen, std::string& packet, std::function<void()>& on_room,
                     std::size_t array_at = 0) const {
        packet += ']';
        std::lock_guard lock(mu_);
        if (!live_locked(gen)) throw Error("socket closed");
        if (array_at > 0 && join_last_locked(packet, array_at)) return true;
        if (write_now_locked(packet)) return true;
        bool full = out_.size() + 1 > core_->options.send_queue_limit ||
                    (queued_bytes_ > 0 && queued_bytes_ + packet.size() > kBulkQueueBytes);
        if (full) {
            packet.pop_back();
            if (on_room) {
                room_waiters_.push_back(std::move(on_room));
                on_room = nullptr;
            }
            return false;
        }
        queued_bytes_ += packet.size();
        out_.push_back(OutPacket{false, std::move(packet), array_at});
        hurry_ = true;
        out_signal_.notify();
        return true;
    }

    // Writes `packet` as one frame on the caller's thread when nothing is
    // queued or being written before it and the socket's send buffer is
    // empty (so that a frame this small goes out whole); false when it has
    // to be queued instead. A frame cut short all the same leaves its rest
    // to the writer, ahead of anything else.
    bool write_now_locked(std::string& packet) const {
        if (direct_fd_ < 0 || writing_ || !out_.empty() || packet.size() > kDirectBytes) return false;
        int unsent = 0;
        if (::ioctl(direct_fd_, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
        unsigned char head[10];
        const auto head_size = text_frame_head(head, packet.size());
        iovec parts[2] = {{head, head_size}, {packet.data(), packet.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        ssize_t n;
        do {
            n = ::sendmsg(direct_fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // Nothing written: the writer sends it (and meets the error, if any).
        if (n <= 0) return false;
        const auto sent = static_cast<std::size_t>(n);
        if (sent < head_size + packet.size()) {
            std::string rest;
            if (sent < head_size) rest.assign(reinterpret_cast<const char*>(head) + sent, head_size - sent);
            rest.append(packet, sent > head_size ? sent - head_size : 0, std::string::npos);
            queued_bytes_ += rest.size();
            out_.push_back(OutPacket{false, std::move(rest), 0, true});
            hurry_ = true;
            out_signal_.notify();
            return true;
        }
        if (spare_.size() < kSparePackets && packet.capacity() <= kSpareBytes) {
            packet.clear();
            spare_.push_back(std::move(packet));
        }
        return true;
    }

    // Lets senders write on the WebSocket's socket themselves (write_now_locked)
    // through a descriptor of their own, which no close of the stream's can
    // hand to another file while they use it.
    void allow_direct_writes(int socket_fd) {
        std::lock_guard lock(mu_);
        if (closed_ || direct_fd_ >= 0) return;
        direct_fd_ = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
    }

    // Appends the elements of the array at `array_at` of `packet` to those of
    // the packet queued last, when that one has the same head, is still
    // waiting for the writer and stays within the payload limit. Both end in
    // "]}]": the array, the envelope and the event.
    bool join_last_locked(const std::string& packet, std::size_t array_at) const {
        if (out_.empty() || packet.size() < array_at + 4 || packet[array_at + 1] == ']') return false;
        auto& last = out_.back();
        if (last.binary || last.array_at != array_at || last.data.size() < array_at + 4) return false;
        const auto elements = packet.size() - array_at - 4;  // without "[" and "]}]"
        if (last.data.size() + 1 + elements > core_->options.max_payload) return false;
        if (last.data.compare(0, array_at, packet, 0, array_at) != 0) return false;
        if (last.data[array_at + 1] == ']') return false;
        last.data.resize(last.data.size() - 3);
        last.data += ',';
        last.data.append(packet, array_at + 1, std::string::npos);
        queued_bytes_ += elements + 1;
        return true;
    }

    bool queue_packet(Generation gen, std::string& packet, bool soon) const {
        packet += ']';
        std::lock_guard lock(mu_);
        if (!live_locked(gen)) throw Error("socket closed");
        if (out_.size() + 1 > core_->options.send_queue_limit) {
            packet.pop_back();
            return false;
        }
        const bool was_empty = out_.empty();
        queued_bytes_ += packet.size();
        out_.push_back(OutPacket{false, std::move(packet)});
        if (!soon) {
            hurry_ = true;
            out_signal_.notify();
        } else if (was_empty) {
            hold_until_ = std::chrono::steady_clock::now() + kHoldFor;
            out_signal_.notify();
        } else if (out_.size() >= hold_packets()) {
            out_signal_.notify();
        }
        return true;
    }

    bool queue_kept_packet(Generation gen, std::string& packet) {
        packet += ']';
        std::size_t waiting;
        {
            std::lock_guard lock(mu_);
            if (!live_locked(gen)) throw Error("socket closed");
            waiting = queued_bytes_ + packet.size();
            if (waiting <= core_->options.kept_queue_bytes) {
                queued_bytes_ = waiting;
                out_.push_back(OutPacket{false, std::move(packet)});
                hurry_ = true;
                out_signal_.notify();
                return true;
            }
        }
        packet.pop_back();
        spdlog::warn("[web] socket.io session {} closed: {} bytes waiting for a client behind", sid_, waiting);
        close("send queue over its bound");
        return false;
    }

    std::string open_packet(bool upgrades) const {
        nlohmann::json open = {{"sid", sid_},
                               {"upgrades", upgrades ? nlohmann::json::array({"websocket"}) : nlohmann::json::array()},
                               {"pingInterval", core_->options.ping_interval.count()},
                               {"pingTimeout", core_->options.ping_timeout.count()},
                               {"maxPayload", core_->options.max_payload}};
        return "0" + open.dump();
    }

    void start() {
        asio::co_spawn(ex_, heartbeat(shared_from_this()), asio::detached);
        asio::co_spawn(ex_, connect_watch(shared_from_this()), asio::detached);
        asio::co_spawn(ex_, dispatch(shared_from_this()), asio::detached);
    }

    // `by_client`: the client closed the session itself, so a poll still
    // waiting is answered with a noop rather than a close.
    void close(std::string_view reason, bool by_client = false) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            closed_by_client_ = by_client;
            if (direct_fd_ >= 0) ::close(std::exchange(direct_fd_, -1));
        }
        spdlog::debug("[web] socket.io session {} closed: {}", sid_, reason);
        core_->remove(sid_);
        wake_room();
        out_signal_.notify();
        in_signal_.notify();
        space_signal_.notify();
        close_signal_.notify();
        connect_signal_.notify();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // --- long-polling ---

    // The body of a poll answer; nullopt when the poll is not allowed: an
    // overlapping poll closes the session, one after the upgrade is only refused.
    asio::awaitable<std::optional<std::string>> poll() {
        bool misuse = false;
        {
            std::lock_guard lock(mu_);
            if (transport_ != Transport::polling) co_return std::nullopt;
            misuse = poll_active_;
            poll_active_ = true;
        }
        if (misuse) {
            close("overlapping poll");
            co_return std::nullopt;
        }
        std::string body;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (!out_.empty()) {
                    body = encode_polling();
                    break;
                }
                if (closed_) {
                    body = closed_by_client_ ? "6" : "1";
                    break;
                }
                if (upgrading_ || transport_ != Transport::polling) {
                    body = "6";
                    break;
                }
            }
            co_await out_signal_.wait();
        }
        {
            std::lock_guard lock(mu_);
            poll_active_ = false;
        }
        wake_room();
        co_return body;
    }

    // Handles a polling body; false on a protocol error (the session is then
    // closed) or after the upgrade (refused, the session goes on).
    asio::awaitable<bool> post(std::string_view body) {
        bool misuse = false;
        {
            std::lock_guard lock(mu_);
            if (transport_ != Transport::polling) co_return false;
            misuse = post_active_;
            post_active_ = true;
        }
        if (misuse) {
            close("overlapping post");
            co_return false;
        }
        bool ok = true;
        while (ok) {
            auto sep = body.find(kRecordSeparator);
            auto pkt = body.substr(0, sep);
            if (!pkt.empty() && pkt.front() == 'b') {
                auto bytes = base64_decode(pkt.substr(1));
                ok = bytes && on_binary(std::move(*bytes));
            } else {
                ok = on_text(pkt);
            }
            if (sep == std::string_view::npos) break;
            body.remove_prefix(sep + 1);
        }
        if (ok) co_await wait_inbound_space();
        {
            std::lock_guard lock(mu_);
            post_active_ = false;
        }
        if (!ok) close("parse error");
        co_return ok;
    }

    // --- WebSocket ---

    // Claims the upgrade; false when the session is no longer plain polling or
    // another upgrade holds it (both may have passed `can_upgrade`).
    bool begin_upgrade() {
        std::lock_guard lock(mu_);
        if (closed_ || transport_ != Transport::polling || upgrading_) return false;
        upgrading_ = true;
        out_signal_.notify();
        return true;
    }
    void cancel_upgrade() {
        std::lock_guard lock(mu_);
        upgrading_ = false;
    }
    void finish_upgrade() {
        std::lock_guard lock(mu_);
        upgrading_ = false;
        transport_ = Transport::websocket;
        out_signal_.notify();
    }
    bool upgraded() const {
        std::lock_guard lock(mu_);
        return transport_ != Transport::polling;
    }
    bool can_upgrade() const {
        std::lock_guard lock(mu_);
        return !closed_ && transport_ == Transport::polling && !upgrading_;
    }

    asio::awaitable<void> ws_reader(engine::WsStream& ws) {
        const auto here = co_await asio::this_coro::executor;
        beast::flat_buffer buffer;
        for (;;) {
            co_await wait_inbound_space();
            if (closed()) break;
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // A text message is read where it lies; only attachments are kept.
            const auto bytes = buffer.cdata();
            bool ok = ws.got_text()
                          ? on_text(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), true)
                          : on_binary(beast::buffers_to_string(bytes), true);
            if (!ok) {
                close("parse error");
                break;
            }
            // A message nobody is handling is handed to the listener here, on
            // this thread, until the listener has to wait: a typed key goes
            // on to its terminal without waking another worker. Spawned on
            // the reader's own executor, it starts at once, before the next
            // read is asked for.
            if (take_delivery()) asio::co_spawn(here, deliver_queued(shared_from_this()), asio::detached);
        }
        close("transport close");
    }

    asio::awaitable<void> ws_writer(engine::WsStream& ws) {
        std::deque<OutPacket> batch;
        std::optional<asio::steady_timer> hold;
        for (;;) {
            std::optional<std::chrono::steady_clock::time_point> hold_until;
            {
                std::lock_guard lock(mu_);
                // Packets queued with `soon` alone wait for their hold to end
                // (or for enough of them, or for one that may not wait).
                if (!closed_ && !hurry_ && !out_.empty() && out_.size() < hold_packets() &&
                    std::chrono::steady_clock::now() < hold_until_) {
                    hold_until = hold_until_;
                } else {
                    batch.swap(out_);
                    queued_bytes_ = 0;
                    hurry_ = false;
                    writing_ = !batch.empty();
                    if (batch.empty() && closed_) break;
                }
            }
            if (hold_until) {
                if (!hold) hold.emplace(co_await asio::this_coro::executor);
                hold->expires_at(*hold_until);
                co_await (hold->async_wait(asio::as_tuple(asio::use_awaitable)) || out_signal_.wait());
                continue;
            }
            wake_room();
            if (batch.empty()) {
                co_await out_signal_.wait();
                continue;
            }
            bool failed = false;
            // Queued packets leave together: each one is still its own
            // message, but the kernel sends them as one segment.
            const bool cork = batch.size() > 1;
            if (cork) set_cork(ws, true);
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [ec] = co_await asio::async_compose<decltype(token), void(boost::system::error_code)>(
                WriteBatch{ws, batch}, token, ws);
            if (ec) failed = true;
            if (cork) set_cork(ws, false);
            {
                std::lock_guard lock(mu_);
                writing_ = false;
            }
            keep_spare(batch);
            batch.clear();
            if (failed) break;
        }
        close("transport close");
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

private:
    // Writes the packets one message each, stopping at the first error. As one
    // operation, every write after the first completes as a continuation on
    // the same thread, where a write awaited on its own woke another worker.
    struct WriteBatch {
        engine::WsStream& ws;
        std::deque<OutPacket>& batch;
        std::size_t next = 0;
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (ec || next == batch.size()) {
                self.complete(ec);
                return;
            }
            auto& pkt = batch[next++];
            if (pkt.framed) {
                asio::async_write(ws.next_layer(), asio::buffer(pkt.data), std::move(self));
                return;
            }
            ws.text(!pkt.binary);
            ws.async_write(asio::buffer(pkt.data), std::move(self));
        }
    };

    static void set_cork(engine::WsStream& ws, bool on) {
        int value = on ? 1 : 0;
        ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
                     sizeof value);
    }

    // --- inbound ---

    // `here`: the WebSocket reader, which hands a message to the listener
    // itself when nobody else is delivering one.
    bool on_text(std::string_view pkt, bool here = false) {
        if (pkt.empty()) return false;
        auto data = pkt.substr(1);
        switch (pkt.front()) {
            case '1': close("transport close", true); return true;
            case '2': push_control("3" + std::string(data)); return true;
            case '3': {
                std::lock_guard lock(mu_);
                awaiting_pong_ = false;
                pong_signal_.notify();
                return true;
            }
            case '4': return on_sio(data, here);
            case '6': return true;
            default: return false;
        }
    }

    bool on_binary(std::string bytes, bool here = false) {
        std::lock_guard lock(mu_);
        if (!partial_) return false;
        partial_->attachments.push_back(std::move(bytes));
        if (partial_->attachments.size() == partial_->expected) finish_partial(here);
        return true;
    }

    struct Partial {
        bool deliver;
        Generation gen;
        std::string data;
        std::size_t expected;
        std::vector<std::string> attachments;
    };

    bool on_sio(std::string_view p, bool here) {
        if (p.size() > core_->options.max_payload) return false;
        std::unique_lock lock(mu_);
        if (partial_ || p.empty() || p.front() < '0' || p.front() > '6') return false;
        int type = p.front() - '0';
        std::size_t pos = 1;
        std::size_t attachments = 0;
        if (type == 5 || type == 6) {
            auto dash = p.find('-', pos);
            if (dash == std::string_view::npos || dash == pos || dash - pos > 3) return false;
            for (auto c : p.substr(pos, dash - pos)) {
                if (c < '0' || c > '9') return false;
                attachments = attachments * 10 + static_cast<std::size_t>(c - '0');
            }
            if (attachments > kMaxAttachments) return false;
            pos = dash + 1;
        }
        std::string_view nsp = "/";
        if (pos < p.size() && p[pos] == '/') {
            auto comma = p.find(',', pos);
            nsp = p.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
            pos = comma == std::string_view::npos ? p.size() : comma + 1;
        }
        while (pos < p.size() && p[pos] >= '0' && p[pos] <= '9') ++pos;  // ack id: no acks are sent back
        auto json = p.substr(pos);
        bool ours = nsp == core_->options.default_namespace;

        switch (type) {
            case 0:  // CONNECT
                if (!ours) {
                    push_control_locked("44" + (nsp == "/" ? std::string() : std::string(nsp) + ",") +
                                        R"({"message":"Invalid namespace"})");
                    return true;
                }
                if (ns_ == NsState::none) {
                    ns_ = NsState::connecting;
                    ++ns_gen_;
                    in_signal_.notify();
                    connect_signal_.notify();
                }
                return true;
            case 1:  // DISCONNECT: the client leaves the namespace, the session stays
                if (ours && ns_ != NsState::none) {
                    ns_ = NsState::none;
                    in_signal_.notify();
                }
                return true;
            case 2:  // EVENT
            case 5:  // BINARY_EVENT
            {
                auto elements = json_array_elements(json);
                if (!elements || elements->empty()) return false;
                bool deliver = ours && ns_ != NsState::none && is_msg_event(elements->front());
                std::string data = deliver && elements->size() > 1 ? std::string((*elements)[1]) : std::string();
                partial_ = Partial{deliver, ns_gen_, std::move(data), attachments, {}};
                if (attachments == 0) finish_partial(here);
                return true;
            }
            case 3:  // ACK
                return true;
            case 6:  // BINARY_ACK: its attachments are read and dropped
                if (attachments > 0) partial_ = Partial{false, 0, {}, attachments, {}};
                return true;
            default: return false;
        }
    }

    static bool is_msg_event(std::string_view name_json) {
        return name_json == "\"msg\"" || (name_json.front() == '"' && nlohmann::json::parse(name_json) == "msg");
    }

    void finish_partial(bool here) {
        auto done = std::move(*partial_);
        partial_.reset();
        if (!done.deliver) return;
        in_.push_back(Inbound{done.gen, SocketMessage{std::move(done.data), std::move(done.attachments)}});
        // The reader delivers it itself (take_delivery): waking serve too
        // would cost a wake-up for nothing.
        if (here && deliverable_locked()) return;
        in_signal_.notify();
    }

    // Whether the message at the front of the queue may go to the listener
    // now: its connection is served and no other message is in its hands.
    bool deliverable_locked() const {
        return serving_gen_ != 0 && !delivering_ && !in_.empty() && in_.front().gen == serving_gen_;
    }

    bool take_delivery() {
        std::lock_guard lock(mu_);
        if (!deliverable_locked()) return false;
        delivering_ = true;
        return true;
    }

    // Hands the queued messages of the served connection to the listener,
    // one at a time, after a take_delivery; serve waits until it is done.
    static asio::awaitable<void> deliver_queued(std::shared_ptr<Session> self) {
        for (;;) {
            std::optional<SocketMessage> msg;
            std::shared_ptr<WsSocket> socket;
            std::shared_ptr<SocketListener> listener;
            {
                std::lock_guard lock(self->mu_);
                if (self->serving_gen_ != 0 && !self->in_.empty() && self->in_.front().gen == self->serving_gen_) {
                    msg = std::move(self->in_.front().msg);
                    self->in_.pop_front();
                    self->space_signal_.notify();
                    socket = self->serving_.lock();
                    listener = self->serving_listener_;
                } else {
                    self->delivering_ = false;
                    if (std::exchange(self->serve_waits_, false)) self->in_signal_.notify();
                    co_return;
                }
            }
            co_await deliver(*listener, socket, std::move(*msg));
        }
    }

    static asio::awaitable<void> deliver(SocketListener& listener, std::shared_ptr<WsSocket> socket,
                                         SocketMessage msg) {
        try {
            co_await listener.on_msg(socket, std::move(msg));
        } catch (const std::exception& e) {
            spdlog::error("[web] socket.io message callback failed sid={} error={}", socket->id(), loggable(e));
        }
    }

    asio::awaitable<void> wait_inbound_space() {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (in_.size() < kInboundLimit || closed_) co_return;
            }
            co_await space_signal_.wait();
        }
    }

    // Serves the session's connections to the namespace, one after another.
    static asio::awaitable<void> dispatch(std::shared_ptr<Session> self) {
        auto listener = self->core_->current_listener();
        Generation served = 0;
        for (;;) {
            Generation gen = 0;
            {
                std::lock_guard lock(self->mu_);
                if (self->closed_) break;
                // Messages of a connection that ended before it was served go nowhere.
                while (!self->in_.empty() &&
                       (self->ns_ == NsState::none || self->in_.front().gen != self->ns_gen_)) {
                    self->in_.pop_front();
                    self->space_signal_.notify();
                }
                if (self->ns_ != NsState::none && self->ns_gen_ > served) gen = self->ns_gen_;
            }
            if (gen == 0) {
                co_await self->in_signal_.wait();
                continue;
            }
            served = gen;
            co_await serve(self, listener, gen);
        }
    }

    // One connection to the namespace: its messages reach the listener one at
    // a time, in order.
    static asio::awaitable<void> serve(std::shared_ptr<Session> self, std::shared_ptr<SocketListener> listener,
                                       Generation gen);

    // A session that never connects to the namespace is closed.
    static asio::awaitable<void> connect_watch(std::shared_ptr<Session> self) {
        asio::steady_timer timer(self->ex_, self->core_->options.connect_timeout);
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || self->connect_signal_.wait());
        bool idle;
        {
            std::lock_guard lock(self->mu_);
            idle = self->ns_gen_ == 0;
        }
        if (idle) self->close("connect timeout");
    }

    // Server pings; a pong must come within the ping time-out.
    static asio::awaitable<void> heartbeat(std::shared_ptr<Session> self) {
        asio::steady_timer timer(self->ex_);
        auto& options = self->core_->options;
        for (;;) {
            timer.expires_after(options.ping_interval);
            co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || self->close_signal_.wait());
            {
                std::lock_guard lock(self->mu_);
                if (self->closed_) co_return;
                self->awaiting_pong_ = true;
                self->push_control_locked("2");
            }
            timer.expires_after(options.ping_timeout);
            for (;;) {
                co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || self->pong_signal_.wait() ||
                          self->close_signal_.wait());
                std::lock_guard lock(self->mu_);
                if (self->closed_) co_return;
                if (!self->awaiting_pong_) break;
                if (timer.expiry() <= std::chrono::steady_clock::now()) break;
            }
            bool missed;
            {
                std::lock_guard lock(self->mu_);
                missed = self->awaiting_pong_;
            }
            if (missed) {
                self->close("ping timeout");
                co_return;
            }
        }
    }

    // --- outbound ---

    void push_user(Generation gen, std::span<OutPacket> packets) const {
        std::lock_guard lock(mu_);
        if (!live_locked(gen)) throw Error("socket closed");
        if (out_.size() + packets.size() > core_->options.send_queue_limit) throw Error("send queue full");
        for (auto& p : packets) {
            queued_bytes_ += p.data.size();
            out_.push_back(std::move(p));
        }
        hurry_ = true;
        out_signal_.notify();
    }

    void push_control(std::string pkt) {
        std::lock_guard lock(mu_);
        push_control_locked(std::move(pkt));
    }

    // Protocol packets are small and never refused.
    void push_control_locked(std::string pkt) {
        if (closed_) return;
        queued_bytes_ += pkt.size();
        out_.push_back(OutPacket{false, std::move(pkt)});
        hurry_ = true;
        out_signal_.notify();
    }

    // As many queued packets as the announced payload limit allows (always
    // one); the rest wait for the next poll.
    std::string encode_polling() {
        std::string body;
        std::size_t taken = 0;
        for (auto& pkt : out_) {
            std::size_t size = pkt.binary ? 1 + beast::detail::base64::encoded_size(pkt.data.size()) : pkt.data.size();
            if (taken > 0 && body.size() + 1 + size > core_->options.max_payload) break;
            if (taken > 0) body.push_back(kRecordSeparator);
            if (pkt.binary) {
                body.push_back('b');
                body += base64_encode(pkt.data);
            } else {
                body += pkt.data;
            }
            queued_bytes_ -= pkt.data.size();
            ++taken;
        }
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(taken));
        if (out_.empty()) hurry_ = false;
        return body;
    }

    // Keeps the buffers of sent text packets for the next ones: frequent
    // broadcasts then cost no allocation on one thread and free on another.
    void keep_spare(std::deque<OutPacket>& sent) const {
        std::lock_guard lock(mu_);
        for (auto& pkt : sent) {
            if (spare_.size() >= kSparePackets) break;
            if (pkt.binary || pkt.data.capacity() > kSpareBytes) continue;
            pkt.data.clear();
            spare_.push_back(std::move(pkt.data));
        }
    }

    // A held queue goes out once this full, well before the queue's bound.
    std::size_t hold_packets() const {
        return std::clamp<std::size_t>(core_->options.send_queue_limit / 4, 1, kHoldPackets);
    }

    // Calls (outside the lock) whoever waits for room in the queue.
    void wake_room() const {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mu_);
            waiters.swap(room_waiters_);
        }
        for (auto& w : waiters) w();
    }

    bool live_locked(Generation gen) const { return !closed_ && ns_ != NsState::none && ns_gen_ == gen; }

    std::shared_ptr<Core> core_;
    asio::any_io_executor ex_;
    const std::string sid_;

    mutable std::mutex mu_;
    Transport transport_;
    NsState ns_ = NsState::none;
    Generation ns_gen_ = 0;  // of the latest connection to the namespace; 0 before the first
    bool closed_ = false;
    bool closed_by_client_ = false;
    bool upgrading_ = false;
    bool poll_active_ = false;
    bool post_active_ = false;
    bool awaiting_pong_ = false;
    mutable std::deque<OutPacket> out_;
    mutable std::size_t queued_bytes_ = 0;
    // Whether the WebSocket's writer has packets on their way, and the
    // descriptor senders write on themselves (-1: none, or closed).
    mutable bool writing_ = false;
    int direct_fd_ = -1;
    // Whether a queued packet may not wait (anything not queued with `soon`),
    // and until when the first `soon` packet of the queue may.
    mutable bool hurry_ = false;
    mutable std::chrono::steady_clock::time_point hold_until_;
    mutable std::vector<std::function<void()>> room_waiters_;
    mutable std::vector<std::string> spare_;  // emptied buffers of sent packets
    struct Inbound {
        Generation gen;
        SocketMessage msg;
    };
    std::deque<Inbound> in_;
    std::optional<Partial> partial_;
    // The connection whose messages reach the listener (after its connect
    // callback, until it leaves; 0: none), whether one of them is in the
    // listener's hands (given by serve or by the reader), and whether serve
    // waits for that one to be done. Serve holds the socket, which holds
    // the session.
    Generation serving_gen_ = 0;
    std::weak_ptr<WsSocket> serving_;
    std::shared_ptr<SocketListener> serving_listener_;
    bool delivering_ = false;
    bool serve_waits_ = false;

    mutable Signal out_signal_;
    Signal in_signal_;
    Signal space_signal_;
    Signal pong_signal_;
    Signal close_signal_;
    Signal connect_signal_;
};

// One connection to the namespace, as the listener sees it.
class NsSocket final : public WsSocket {
public:
    NsSocket(std::shared_ptr<Session> session, Generation gen)
        : session_(std::move(session)), gen_(gen), id_(random_id()) {}

    const std::string& id() const override { return id_; }
    bool connected() const override { return session_->connected(gen_); }
    void emit(std::string_view event, std::string_view data_json) const override {
        session_->emit(gen_, event, data_json);
    }
    void emit_binary(std::string_view event, std::string_view data_json,
                     std::vector<std::string> attachments) const override {
        session_->emit_binary(gen_, event, data_json, std::move(attachments));
    }
    void begin_packet(std::string& out, std::string_view event) const override { session_->begin_packet(out, event); }
    std::string new_packet(std::string_view event, std::size_t capacity) const override {
        return session_->new_packet(event, capacity);
    }
    bool send_packet(std::string_view, std::string& packet, std::size_t,
                     std::function<void()>& on_room) const override {
        return session_->send_packet(gen_, packet, on_room);
    }
    bool send_array_packet(std::string_view, std::string& packet, std::size_t, std::size_t array_at,
                           std::function<void()>& on_room) const override {
        return session_->send_packet(gen_, packet, on_room, array_at);
    }
    bool queue_packet(std::string_view, std::string& packet, std::size_t, bool soon) const override {
        return session_->queue_packet(gen_, packet, soon);
    }
    bool queue_kept_packet(std::string_view, std::string& packet, std::size_t) const override {
        return session_->queue_kept_packet(gen_, packet);
    }
    std::size_t max_packet() const override { return session_->max_packet(); }

private:
    std::shared_ptr<Session> session_;
    const Generation gen_;
    const std::string id_;
};

asio::awaitable<void> Session::serve(std::shared_ptr<Session> self, std::shared_ptr<SocketListener> listener,
                                     Generation gen) {
    auto socket = std::make_shared<NsSocket>(self, gen);
    try {
        co_await listener->on_connection(socket);
    } catch (const std::exception& e) {
        spdlog::error("[web] socket.io connection callback failed sid={} error={}", socket->id(), detailed(e));
    }
    {
        std::lock_guard lock(self->mu_);
        if (self->live_locked(gen)) {
            self->ns_ = NsState::connected;
            self->push_control_locked("40" + self->core_->ns_prefix() + nlohmann::json{{"sid", socket->id()}}.dump());
        }
        self->serving_ = socket;
        self->serving_listener_ = listener;
        self->serving_gen_ = gen;
    }
    for (;;) {
        std::optional<SocketMessage> msg;
        {
            std::lock_guard lock(self->mu_);
            self->serve_waits_ = self->delivering_;
            if (self->delivering_) {
                // The reader hands messages over: the next ones, and the
                // connection's end, wait until it is done.
            } else if (!self->in_.empty() && self->in_.front().gen == gen) {
                msg = std::move(self->in_.front().msg);
                self->in_.pop_front();
                self->space_signal_.notify();
                self->delivering_ = true;
            } else if (!self->live_locked(gen)) {
                self->serving_.reset();
                self->serving_listener_.reset();
                self->serving_gen_ = 0;
                break;
            }
        }
        if (!msg) {
            co_await self->in_signal_.wait();
            continue;
        }
        co_await deliver(*listener, socket, std::move(*msg));
        std::lock_guard lock(self->mu_);
        self->delivering_ = false;
    }
    try {
        co_await listener->on_disconnect(socket);
    } catch (const std::exception& e) {
        spdlog::error("[web] socket.io disconnect callback failed sid={} error={}", socket->id(), detailed(e));
    }
}

std::shared_ptr<Session> SocketIoEndpoint::Core::create(Transport transport, asio::any_io_executor ex) {
    auto session = std::make_shared<Session>(shared_from_this(), std::move(ex), transport);
    std::lock_guard lock(mu);
    sessions.emplace(session->sid(), session);
    return session;
}

SocketIoEndpoint::SocketIoEndpoint(SocketIoOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

SocketIoEndpoint::~SocketIoEndpoint() = default;

void SocketIoEndpoint::set_listener(std::shared_ptr<SocketListener> listener) { core_->listener.store(std::move(listener)); }

const SocketIoOptions& SocketIoEndpoint::options() const { return core_->options; }

std::size_t SocketIoEndpoint::session_count() const {
    std::lock_guard lock(core_->mu);
    return core_->sessions.size();
}

void SocketIoEndpoint::close_all() {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(core_->mu);
        for (auto& [_, s] : core_->sessions) all.push_back(s);
    }
    for (auto& s : all) s->close("server close");
}

namespace engine {

bool is_endpoint_path(std::string_view path) { return path == "/socket.io/" || path == "/socket.io"; }

asio::awaitable<Response> handle_polling(SocketIoEndpoint& endpoint, const Request& req) {
    auto& core = endpoint.core();
    auto q = parse_query(req.query);
    if (q.eio != "4") co_return engine_error(5, "Unsupported protocol version");
    if (q.transport == "websocket") co_return engine_error(3, "Bad request");
    if (q.transport != "polling") co_return engine_error(0, "Transport unknown");

    if (q.sid.empty()) {
        if (req.method != Method::get) co_return engine_error(2, "Bad handshake method");
        auto session = core.create(Transport::polling, co_await asio::this_coro::executor);
        session->start();
        co_return engine_text(session->open_packet(true));
    }
    auto session = core.find(q.sid);
    if (!session) co_return engine_error(1, "Session ID unknown");
    // A session now on WebSocket refuses polls and goes on.
    if (session->upgraded()) co_return engine_error(3, "Bad request");
    if (req.method == Method::get) {
        auto body = co_await session->poll();
        if (!body) co_return engine_error(3, "Bad request");
        co_return engine_text(std::move(*body));
    }
    if (req.method == Method::post) {
        if (req.body.size() > core.options.max_payload) {
            session->close("payload too large");
            co_return Response::text(413, "Payload Too Large");
        }
        if (!co_await session->post(req.body)) co_return engine_error(3, "Bad request");
        co_return engine_text("ok");
    }
    co_return engine_error(2, "Bad handshake method");
}

UpgradeCheck check_upgrade(SocketIoEndpoint& endpoint, const Request& req) {
    auto q = parse_query(req.query);
    if (q.eio != "4") return {engine_error(5, "Unsupported protocol version"), {}};
    if (q.transport != "websocket") return {engine_error(0, "Transport unknown"), {}};
    if (q.sid.empty()) return {};
    auto session = endpoint.core().find(q.sid);
    if (!session) return {engine_error(1, "Session ID unknown"), {}};
    // One on WebSocket already takes the handshake, and `run_websocket` closes that socket.
    if (!session->upgraded() && !session->can_upgrade()) return {engine_error(3, "Bad request"), {}};
    return {std::nullopt, std::string(q.sid)};
}

asio::awaitable<void> run_websocket(SocketIoEndpoint& endpoint, WsStream& ws, std::string sid) {
    auto& core = endpoint.core();
    ws.read_message_max(core.options.max_payload);
    // A packet goes out as one frame: cut into write-buffer pieces, bulk
    // terminal output would cost a send and a frame per 4 KiB.
    ws.auto_fragment(false);
    std::shared_ptr<Session> session;
    if (sid.empty()) {
        session = core.create(Transport::websocket, co_await asio::this_coro::executor);
        ws.text(true);
        auto open = session->open_packet(false);
        auto [ec, n] = co_await ws.async_write(asio::buffer(open), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            session->close("transport error");
            co_return;
        }
        session->start();
    } else {
        session = core.find(sid);
        if (!session) co_return;
        // A stray socket of a session already upgraded: closed, the session goes on.
        if (session->upgraded()) {
            co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        // Probe: "2probe" -> "3probe", then "5" switches the transport.
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec || !ws.got_text() || beast::buffers_to_string(buffer.data()) != "2probe") co_return;
        if (!session->begin_upgrade()) {
            co_await ws.async_close(beast::websocket::close_code::policy_error, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        ws.text(true);
        std::string pong = "3probe";
        std::tie(ec, n) = co_await ws.async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            session->cancel_upgrade();
            co_return;
        }
        buffer.clear();
        std::tie(ec, n) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec || !ws.got_text() || beast::buffers_to_string(buffer.data()) != "5") {
            session->cancel_upgrade();
            co_return;
        }
        session->finish_upgrade();
    }
    session->allow_direct_writes(beast::get_lowest_layer(ws).socket().native_handle());
    co_await (session->ws_reader(ws) && session->ws_writer(ws));
}

}  // namespace engine
}  // namespace velmora::http
