#include "platform/web/ws/ws_manager.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/json/format.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/model/ws/socket_context.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<void> HandleBase::handle_open(WsSocketPtr) { co_return; }
asio::awaitable<void> HandleBase::handle_close(WsSocketPtr) { co_return; }

void WsSocket::begin_packet(std::string&, std::string_view) const {}

std::string WsSocket::new_packet(std::string_view event, std::size_t capacity) const {
    std::string out;
    out.reserve(capacity);
    begin_packet(out, event);
    return out;
}

bool WsSocket::send_packet(std::string_view event, std::string& packet, std::size_t begin,
                           std::function<void()>&) const {
    try {
        emit(event, std::string_view(packet).substr(begin));
        return true;
    } catch (const std::exception&) {
        if (!connected()) throw;
        return false;
    }
}

bool WsSocket::send_array_packet(std::string_view event, std::string& packet, std::size_t begin, std::size_t,
                                 std::function<void()>& on_room) const {
    return send_packet(event, packet, begin, on_room);
}

bool WsSocket::queue_packet(std::string_view event, std::string& packet, std::size_t begin, bool) const {
    emit(event, std::string_view(packet).substr(begin));
    return true;
}

bool WsSocket::queue_kept_packet(std::string_view event, std::string& packet, std::size_t begin) const {
    return queue_packet(event, packet, begin, false);
}

std::size_t WsSocket::max_packet() const { return std::numeric_limits<std::size_t>::max(); }

namespace {

constexpr std::string_view kEvent = "msg";
// A room whose members drop its broadcasts (a client behind) logs this often
// at most, with the count dropped meanwhile.
constexpr auto kDropLogEvery = std::chrono::seconds(60);
// How often a full send queue is tried again, and for how long at most.
constexpr auto kRetryEvery = std::chrono::milliseconds(1);
constexpr auto kRetryFor = std::chrono::seconds(60);

std::mutex g_bus_mutex;
std::shared_ptr<WsManager> g_bus;

struct Room {
    mutable std::mutex mutex;
    std::unordered_map<std::string, WsSocketPtr> members;
};

// A send that failed: a warning, unless the socket has gone (its drop, which
// the user asked for, is logged where it is handled).
template <class... Args>
void log_send_failure(const WsSocket& socket, fmt::format_string<Args...> text, Args&&... args) {
    spdlog::log(socket.connected() ? spdlog::level::warn : spdlog::level::debug, text, std::forward<Args>(args)...);
}

std::string binary_envelope_text(const RespSocketBinContext& msg) {
    return resp_envelope_text(msg.type, msg.session_id, R"({"_placeholder":true,"num":0})");
}

}  // namespace

namespace {

void append_envelope_head(std::string& out, std::int16_t type, std::string_view session_id) {
    out += "{\"type\":";
    out += std::to_string(type);
    out += ",\"session_id\":";
    json::format::append_quoted(out, session_id);
    out += ",\"payload\":";
}

using RoomChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Queues a packet begun by the socket, waiting while its queue is full: woken
// when the socket makes room (or, for a socket that cannot say, every
// millisecond). Gives up only when the socket is gone or stays full too long.
// `array_at`: where the payload's array starts, for output that may join the
// packet queued before it (0: never).
asio::awaitable<void> send_packet_wait(const WsSocket& socket, std::string& packet, std::size_t begin,
                                       std::int16_t type, std::string_view session_id, std::size_t array_at = 0) {
    std::optional<std::chrono::steady_clock::time_point> until;
    std::shared_ptr<RoomChannel> room;
    std::optional<asio::steady_timer> timer;
    for (;;) {
        // The first try goes without a waiter: most packets are taken at once.
        std::function<void()> on_room;
        if (room) on_room = [room] { channel_wake(*room); };
        try {
            bool sent = array_at > 0 ? socket.send_array_packet(kEvent, packet, begin, array_at, on_room)
                                     : socket.send_packet(kEvent, packet, begin, on_room);
            if (sent) co_return;
        } catch (const std::exception& e) {
            log_send_failure(socket, "[ws] 推送 消息失败 id={} type={}: {}", session_id, type, detailed(e));
            co_return;
        }
        if (!until) until = std::chrono::steady_clock::now() + kRetryFor;
        if (!room) {
            room = std::make_shared<RoomChannel>(co_await asio::this_coro::executor, 1);
            continue;
        }
        if (!socket.connected() || std::chrono::steady_clock::now() >= *until) {
            log_send_failure(socket, "[ws] 推送 消息失败 id={} type={}: {}", session_id, type, "send queue full");
            co_return;
        }
        // The socket's queue is full: hold the terminal back until it drains.
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        if (on_room) {
            timer->expires_after(kRetryEvery);
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        timer->expires_at(*until);
        timer->async_wait([room](boost::system::error_code ec) {
            if (!ec) channel_wake(*room);
        });
        co_await room->async_receive(asio::as_tuple(asio::use_awaitable));
        timer->cancel();
    }
}

}  // namespace

std::string resp_envelope_text(std::int16_t type, std::string_view session_id, std::string_view payload_json) {
    std::string out;
    out.reserve(payload_json.size() + session_id.size() + 48);
    append_envelope_head(out, type, session_id);
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

struct WsManager::State {
    // Replaced whole on each registration: a message takes the current list
    // with one reference instead of copying it.
    mutable std::mutex handles_mutex;
    std::shared_ptr<const std::vector<std::shared_ptr<HandleBase>>> handles =
        std::make_shared<const std::vector<std::shared_ptr<HandleBase>>>();
    mutable std::shared_mutex rooms_mutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;

    struct Drops {
        std::uint64_t count = 0;
        std::optional<std::chrono::steady_clock::time_point> logged_at;
    };
    std::mutex drops_mutex;
    std::unordered_map<std::string, Drops> drops;  // by room and event type

    void note_drop(std::string_view room, std::int16_t type) {
        std::uint64_t count;
        {
            std::lock_guard lock(drops_mutex);
            auto& d = drops[std::string(room) + '\0' + std::to_string(type)];
            ++d.count;
            const auto now = std::chrono::steady_clock::now();
            if (d.logged_at && now - *d.logged_at < kDropLogEvery) return;
            d.logged_at = now;
            count = std::exchange(d.count, 0);
        }
        spdlog::warn("[ws] 房间推送失败 room={} type={}: send queue full ({} dropped)", room, type, count);
    }

    std::shared_ptr<Room> find_room(std::string_view name) const {
        std::shared_lock lock(rooms_mutex);
        auto it = rooms.find(std::string(name));
        return it == rooms.end() ? nullptr : it->second;
    }
};

WsManager::WsManager() : state_(std::make_shared<State>()) {}
WsManager::~WsManager() = default;

std::shared_ptr<WsManager> WsManager::bus() {
    std::lock_guard lock(g_bus_mutex);
    return g_bus;
}

void WsManager::set_bus(std::shared_ptr<WsManager> manager) {
    std::lock_guard lock(g_bus_mutex);
    if (!g_bus) g_bus = std::move(manager);
}

asio::awaitable<void> WsManager::start() {
    set_bus(shared_from_this());
    co_return;
}

void WsManager::register_handle(std::shared_ptr<HandleBase> handle) {
    auto name = std::string(handle->name());
    {
        std::lock_guard lock(state_->handles_mutex);
        auto next = std::make_shared<std::vector<std::shared_ptr<HandleBase>>>(*state_->handles);
        next->push_back(std::move(handle));
        state_->handles = std::move(next);
    }
    spdlog::info("[ws] 注册 handle [{}].", name);
}

std::shared_ptr<const std::vector<std::shared_ptr<HandleBase>>> WsManager::snapshot_handles() const {
    std::lock_guard lock(state_->handles_mutex);
    return state_->handles;
}

void WsManager::join(std::string_view room_name, WsSocketPtr socket) {
    std::unique_lock lock(state_->rooms_mutex);
    auto& room = state_->rooms[std::string(room_name)];
    if (!room) room = std::make_shared<Room>();
    std::size_t count;
    {
        std::lock_guard members(room->mutex);
        room->members.insert_or_assign(socket->id(), socket);
        count = room->members.size();
    }
    spdlog::info("[ws] 进入房间 room={} 在线={}", room_name, count);
}

void WsManager::leave(std::string_view room_name, std::string_view socket_id) {
    auto room = state_->find_room(room_name);
    if (!room) return;
    bool removed;
    std::size_t count;
    {
        std::lock_guard members(room->mutex);
        removed = room->members.erase(std::string(socket_id)) > 0;
        count = room->members.size();
    }
    if (count == 0) {
        // Emptiness is checked again under the table's lock: a join in between keeps the room.
        std::unique_lock lock(state_->rooms_mutex);
        auto it = state_->rooms.find(std::string(room_name));
        if (it != state_->rooms.end() && it->second == room) {
            std::lock_guard members(room->mutex);
            if (room->members.empty()) state_->rooms.erase(it);
        }
    }
    if (removed) spdlog::info("[ws] 离开房间 room={} 在线={}", room_name, count);
}

void WsManager::leave_all(std::string_view socket_id) {
    std::vector<std::string> names;
    {
        std::shared_lock lock(state_->rooms_mutex);
        for (const auto& [name, room] : state_->rooms) names.push_back(name);
    }
    for (const auto& name : names) leave(name, socket_id);
}

std::size_t WsManager::room_size(std::string_view room_name) const {
    auto room = state_->find_room(room_name);
    if (!room) return 0;
    std::lock_guard members(room->mutex);
    return room->members.size();
}

bool WsManager::in_room(std::string_view room_name, std::string_view socket_id) const {
    auto room = state_->find_room(room_name);
    if (!room) return false;
    std::lock_guard members(room->mutex);
    return room->members.find(std::string(socket_id)) != room->members.end();
}

void WsManager::send_msg(const WsSocket& socket, const RespSocketContext& msg) {
    try {
        socket.emit(kEvent, to_text(msg));
    } catch (const std::exception& e) {
        log_send_failure(socket, "[ws] 推送 消息失败 id={} type={}: {}", msg.session_id, msg.type, detailed(e));
    }
}

void WsManager::send_text(const WsSocket& socket, std::int16_t type, std::string_view session_id,
                          std::string_view payload_json) {
    try {
        socket.emit(kEvent, resp_envelope_text(type, session_id, payload_json));
    } catch (const std::exception& e) {
        log_send_failure(socket, "[ws] 推送 消息失败 id={} type={}: {}", session_id, type, detailed(e));
    }
}

void WsManager::send_bin(const WsSocket& socket, const RespSocketBinContext& msg) {
    try {
        socket.emit_binary(kEvent, binary_envelope_text(msg), {msg.payload});
    } catch (const std::exception& e) {
        log_send_failure(socket, "[ws] 推送 二进制消息失败 id={} type={}: {}", msg.session_id, msg.type, detailed(e));
    }
}

void WsManager::broadcast(std::string_view room_name, const RespSocketContext& msg) {
    emit_room(room_name, msg.type, [&](std::string& out) { out += to_text(msg); }, Delivery::now);
}

void WsManager::broadcast_text(std::string_view room_name, std::int16_t type, std::string_view session_id,
                               std::string_view payload_json) {
    emit_room(room_name, type, [&](std::string& out) {
        append_envelope_head(out, type, session_id);
        out += payload_json.empty() ? std::string_view("null") : payload_json;
        out += '}';
    }, Delivery::now);
}

namespace {

void append_envelope(std::string& out, std::int16_t type, std::string_view session_id,
                     const std::function<void(std::string&)>& append_payload) {
    append_envelope_head(out, type, session_id);
    const auto at = out.size();
    append_payload(out);
    if (out.size() == at) out += "null";
    out += '}';
}

}  // namespace

void WsManager::broadcast_with(std::string_view room_name, std::int16_t type, std::string_view session_id,
                               const std::function<void(std::string&)>& append_payload, bool soon) {
    emit_room(room_name, type, [&](std::string& out) { append_envelope(out, type, session_id, append_payload); },
              soon ? Delivery::soon : Delivery::now);
}

void WsManager::broadcast_kept(std::string_view room_name, std::int16_t type, std::string_view session_id,
                               const std::function<void(std::string&)>& append_payload) {
    emit_room(room_name, type, [&](std::string& out) { append_envelope(out, type, session_id, append_payload); },
              Delivery::kept);
}

void WsManager::broadcast_latest(std::string_view room_name, std::int16_t type, std::string_view session_id,
                                 const std::function<void(std::string&)>& append_payload,
                                 const std::function<bool(const WsSocketPtr&)>& divert,
                                 const std::function<void(const WsSocketPtr&)>& refused) {
    emit_room(room_name, type, [&](std::string& out) { append_envelope(out, type, session_id, append_payload); },
              Delivery::soon, &divert, &refused);
}

bool WsManager::send_with(const WsSocket& socket, std::int16_t type, std::string_view session_id,
                          const std::function<void(std::string&)>& append_payload, std::function<void()>& on_room) {
    thread_local std::size_t last_size = 256;
    std::string packet = socket.new_packet(kEvent, last_size + 64);
    const auto begin = packet.size();
    append_envelope(packet, type, session_id, append_payload);
    last_size = packet.size();
    return socket.send_packet(kEvent, packet, begin, on_room);
}

void WsManager::emit_room(std::string_view room_name, std::int16_t type,
                          const std::function<void(std::string&)>& append_text, Delivery delivery,
                          const std::function<bool(const WsSocketPtr&)>* divert,
                          const std::function<void(const WsSocketPtr&)>* refused) {
    auto room = state_->find_room(room_name);
    if (!room) return;
    std::vector<WsSocketPtr> members;
    {
        std::lock_guard lock(room->mutex);
        members.reserve(room->members.size());
        for (const auto& [id, socket] : room->members) members.push_back(socket);
    }
    // The text is written once, into the first packet; the others get
    // copies of it.
    thread_local std::size_t last_size = 256;
    std::string text;
    bool written = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& socket = members[i];
        if (divert && (*divert)(socket)) continue;
        std::string packet = socket->new_packet(kEvent, last_size + 64);
        const auto begin = packet.size();
        if (!written) {
            append_text(packet);
            last_size = packet.size();
            written = true;
            if (i + 1 < members.size()) text.assign(packet, begin);
        } else {
            packet += text;
        }
        try {
            if (delivery == Delivery::kept) {
                // A refusal closed the member: nothing of its stream is lost unsaid.
                socket->queue_kept_packet(kEvent, packet, begin);
                continue;
            }
            if (socket->queue_packet(kEvent, packet, begin, delivery == Delivery::soon)) continue;
            if (refused) (*refused)(socket);
            else state_->note_drop(room_name, type);
        } catch (const std::exception& e) {
            spdlog::warn("[ws] 房间推送失败 room={} type={}: {}", room_name, type, detailed(e));
        }
    }
}

void WsManager::broadcast_all(const RespSocketContext& msg) { broadcast(kAllRoom, msg); }

asio::awaitable<void> WsManager::send_msg_wait(WsSocketPtr socket, std::int16_t type, std::string_view session_id,
                                               std::string_view payload_json) {
    std::string packet;
    packet.reserve(payload_json.size() + session_id.size() + 64);
    socket->begin_packet(packet, kEvent);
    auto begin = packet.size();
    append_envelope_head(packet, type, session_id);
    packet += payload_json.empty() ? std::string_view("null") : payload_json;
    packet += '}';
    co_await send_packet_wait(*socket, packet, begin, type, session_id);
}

asio::awaitable<void> WsManager::send_bytes_wait(WsSocketPtr socket, std::int16_t type, std::string_view session_id,
                                                 std::string_view bytes) {
    const auto limit = socket->max_packet();
    std::size_t at = 0;
    do {
        // A small packet takes the buffer of one sent before.
        std::string packet =
            socket->new_packet(kEvent, 64 + session_id.size() + std::min(limit, 4 * (bytes.size() - at)));
        const auto begin = packet.size();
        append_envelope_head(packet, type, session_id);
        const auto head = packet.size();
        // Each byte takes up to four characters, and the array's '[', the
        // envelope's '}' and the packet's ']' come on top: output that would
        // make a larger packet than the peer takes goes as several events.
        const auto room = limit > head + 3 ? (limit - head - 3) / 4 : 0;
        auto part = bytes.substr(at, room > 0 ? room : std::max<std::size_t>(bytes.size(), 1));
        at += part.size();
        // Room for the whole packet at once, closing brackets included: a bulk
        // chunk is never copied to a larger buffer on its way out.
        packet.reserve(head + 4 * part.size() + 4);
        append_bytes_json(packet, part);
        packet += '}';
        co_await send_packet_wait(*socket, packet, begin, type, session_id, head);
    } while (at < bytes.size());
}

asio::awaitable<void> WsManager::handle_connection(WsSocketPtr socket) {
    // Every socket joins the broadcast room, even one that came before the
    // handles: no connection is left outside broadcasts.
    join(kAllRoom, socket);
    auto handles_held = snapshot_handles();
    const auto& handles = *handles_held;
    if (handles.empty()) {
        spdlog::error("[ws] handles is empty, ignore connection sid={}", socket->id());
        co_return;
    }
    spdlog::info("[ws] 客户端已连接 sid={}", socket->id());
    for (const auto& h : handles) {
        auto op = h->handle_open(socket);
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::error("[ws] 连接回调失败 name={} error={}", h->name(), *failure);
    }
}

asio::awaitable<void> WsManager::handle_msg(WsSocketPtr socket, std::string_view data_json) {
    std::shared_ptr<ReqSocketContext> msg;
    try {
        msg = std::make_shared<ReqSocketContext>(decode_req_socket_context(data_json));
    } catch (const std::exception& e) {
        spdlog::warn("[ws] 消息解码失败 sid={} error={}", socket->id(), loggable(e));
        co_return;
    }
    co_await handle_message(std::move(socket), std::move(msg));
}

asio::awaitable<void> WsManager::handle_message(WsSocketPtr socket, WsMessage msg) {
    auto handles_held = snapshot_handles();
    const auto& handles = *handles_held;
    if (handles.empty()) {
        spdlog::error("[ws] handles is empty, ignore msg sid={} type={}", socket->id(), msg->type);
        co_return;
    }
    bool matched = false;
    for (const auto& h : handles) {
        if (!h->contains_type(msg->type)) continue;
        matched = true;
        auto op = h->handle_msg(socket, msg);
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::error("[ws] 消息处理失败 name={} error={}", h->name(), *failure);
    }
    if (!matched) spdlog::warn("[ws] 未找到对应类型的 handle type={}", msg->type);
}

asio::awaitable<void> WsManager::handle_disconnect(WsSocketPtr socket) {
    leave_all(socket->id());
    auto handles_held = snapshot_handles();
    const auto& handles = *handles_held;
    if (handles.empty()) {
        spdlog::error("[ws] handles is empty, ignore disconnect sid={}", socket->id());
        co_return;
    }
    spdlog::info("[ws] 客户端已断开 sid={}", socket->id());
    for (const auto& h : handles) {
        auto op = h->handle_close(socket);
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::error("[ws] handle 断开回调失败 name={} error={}", h->name(), *failure);
    }
}

VELMORA_COMPONENT(WsManager, 200, [](AppRegistry&) { return std::make_shared<WsManager>(); });

}  // namespace velmora
