// The socket channel's one owner: the handles by feature area, the rooms of
// connections, and every outbound send (to one socket, a room or everyone).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WsManager : public BaseApp, public std::enable_shared_from_this<WsManager> {
public:
    static constexpr std::string_view kAllRoom = "__all__";

    WsManager();
    ~WsManager() override;

    std::string_view name() const override { return "WsDistribute"; }
    boost::asio::awaitable<void> start() override;

    // The process-wide manager, once a manager has started (else null).
    static std::shared_ptr<WsManager> bus();
    static void set_bus(std::shared_ptr<WsManager> manager);

    void register_handle(std::shared_ptr<HandleBase> handle);
    std::shared_ptr<const std::vector<std::shared_ptr<HandleBase>>> snapshot_handles() const;

    void join(std::string_view room, WsSocketPtr socket);
    void leave(std::string_view room, std::string_view socket_id);
    void leave_all(std::string_view socket_id);
    std::size_t room_size(std::string_view room) const;
    bool in_room(std::string_view room, std::string_view socket_id) const;

    // Failures are logged, never returned.
    void send_msg(const WsSocket& socket, const RespSocketContext& msg);
    // The same with the payload's JSON text already written (no JSON tree).
    void send_text(const WsSocket& socket, std::int16_t type, std::string_view session_id,
                   std::string_view payload_json);
    void send_bin(const WsSocket& socket, const RespSocketBinContext& msg);
    void broadcast(std::string_view room, const RespSocketContext& msg);
    void broadcast_all(const RespSocketContext& msg);
    // The same with the payload's JSON text already written (no JSON tree).
    void broadcast_text(std::string_view room, std::int16_t type, std::string_view session_id,
                        std::string_view payload_json);
    // The same with the payload's JSON text appended by `append_payload`
    // straight into the outgoing packet. With `soon`, each socket may hold
    // the event a few milliseconds to send it with the ones that follow (see
    // `WsSocket::queue_packet`). A member whose queue is full misses the
    // event; such drops are logged per room and type at most once a minute.
    void broadcast_with(std::string_view room, std::int16_t type, std::string_view session_id,
                        const std::function<void(std::string&)>& append_payload, bool soon);
    // The same for events a member must not miss (a chat's stream, whose end
    // the client waits for): a full queue takes them all the same, and a
    // member too far behind is closed instead (see `WsSocket::queue_kept_packet`).
    void broadcast_kept(std::string_view room, std::int16_t type, std::string_view session_id,
                        const std::function<void(std::string&)>& append_payload);
    // The same for an event of which a member needs only the newest copy: a
    // member that `divert` takes (answering true) is not sent this one, and a
    // member whose queue is full goes to `refused` instead of being counted
    // as a drop.
    void broadcast_latest(std::string_view room, std::int16_t type, std::string_view session_id,
                          const std::function<void(std::string&)>& append_payload,
                          const std::function<bool(const WsSocketPtr&)>& divert,
                          const std::function<void(const WsSocketPtr&)>& refused);
    // One event to one socket as `WsSocket::send_packet` queues it: false,
    // with `on_room` taken or not, when its queue is full; throws Error when
    // the socket is closed.
    static bool send_with(const WsSocket& socket, std::int16_t type, std::string_view session_id,
                          const std::function<void(std::string&)>& append_payload, std::function<void()>& on_room);
    // Terminal data: waits while the socket's queue is full instead of losing
    // the message; gives up only when the socket is gone. `payload_json` is
    // the payload's JSON text.
    boost::asio::awaitable<void> send_msg_wait(WsSocketPtr socket, std::int16_t type, std::string_view session_id,
                                               std::string_view payload_json);
    // The same for output bytes, written as the payload's array of numbers
    // straight into the outgoing packet.
    boost::asio::awaitable<void> send_bytes_wait(WsSocketPtr socket, std::int16_t type, std::string_view session_id,
                                                 std::string_view bytes);

    boost::asio::awaitable<void> handle_connection(WsSocketPtr socket);
    // `data_json` is the text of the "msg" event's argument.
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, std::string_view data_json);
    boost::asio::awaitable<void> handle_message(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_disconnect(WsSocketPtr socket);

private:
    // Sends the text (appended by `append_text`) to every member of the room;
    // written only when there is one.
    enum class Delivery { now, soon, kept };
    void emit_room(std::string_view room_name, std::int16_t type, const std::function<void(std::string&)>& append_text,
                   Delivery delivery, const std::function<bool(const WsSocketPtr&)>* divert = nullptr,
                   const std::function<void(const WsSocketPtr&)>* refused = nullptr);

    struct State;
    std::shared_ptr<State> state_;
};

// The JSON text of an outbound envelope with an already-written payload.
std::string resp_envelope_text(std::int16_t type, std::string_view session_id, std::string_view payload_json);

}  // namespace velmora
