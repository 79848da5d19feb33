#include "remote/telnet/handle_telnet.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/model/ws/req_payload.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"

namespace asio = boost::asio;

namespace velmora {

HandleTelnet::HandleTelnet(std::shared_ptr<WsManager> ws, DeviceLookup devices, ConfigLookup configs,
                           std::shared_ptr<SessionRecordService> records, std::shared_ptr<TelnetService> telnet)
    : ws_(std::move(ws)),
      devices_(std::move(devices)),
      configs_(std::move(configs)),
      records_(std::move(records)),
      telnet_(std::move(telnet)) {}

asio::awaitable<void> HandleTelnet::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

asio::awaitable<void> HandleTelnet::handle_msg(WsSocketPtr socket, WsMessage msg) {
    switch (msg->type) {
        case 10: co_await open(std::move(socket), std::move(msg)); break;
        case 11: co_await close(std::move(socket), std::move(msg)); break;
        case 12: co_await write(std::move(socket), std::move(msg)); break;
        case 13: co_await resize(std::move(socket), std::move(msg)); break;
        default: throw Error("invalid event type: " + std::to_string(msg->type));
    }
}

asio::awaitable<void> HandleTelnet::open(WsSocketPtr socket, WsMessage msg) {
    const auto session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet open req session_id is empty");
    auto req = as_payload<TelnetOpen>(*msg);
    // The session's lock is taken here, in message order, so input sent after
    // the open waits for it; the open itself runs as a task of its own, so a
    // close of this socket (freeing a gate slot, say) is read meanwhile.
    auto mutex = sessions_.lock_for(socket->id(), session_id);
    auto lock = co_await mutex->lock();

    auto device = co_await devices_(req.device_id);
    if (!device) throw Error("device not found for device_id: " + req.device_id);
    auto config = configs_(req.device_id);
    if (!config) throw Error("telnet config not found for device_id: " + req.device_id);

    auto context = std::make_shared<TelnetContext>(TelnetContext{*config, req.size, *device});
    auto client = ClientTelnet::create();
    auto old = sessions_.put_client(socket->id(), session_id, client);

    const std::string name = (*device).read()->name;
    TelnetEventSink sink = [socket, session_id, context, name, size = req.size, records = records_,
                            record_key = socket_session_key(socket->id(), session_id),
                            telnet = telnet_](RespEventTelnet ev) -> asio::awaitable<void> {
        if (std::holds_alternative<RespEventTelnet::Opened>(ev.kind)) {
            co_await records->start(record_key, "telnet", name, size.cols, size.rows);
        } else if (std::holds_alternative<RespEventTelnet::Closed>(ev.kind)) {
            co_await records->stop(record_key);
        } else if (auto* out = std::get_if<RespEventTelnet::Output>(&ev.kind)) {
            records->append(record_key, out->bytes);
        }
        co_await telnet->handler_telnet_event(socket, session_id, context, std::move(ev));
    };

    auto task = [](std::shared_ptr<HandleTelnet> self, std::string socket_id, std::string session_id,
                   std::shared_ptr<ClientTelnet> client, std::shared_ptr<ClientTelnet> old,
                   std::shared_ptr<TelnetContext> context, TelnetEventSink sink, std::shared_ptr<AsyncMutex> mutex,
                   AsyncMutex::Guard lock) -> asio::awaitable<void> {
        auto op = self->open_session(socket_id, session_id, client, old, context, std::move(sink));
        if (auto failure = co_await failure_of(std::move(op))) {
            spdlog::error("[ws] 消息处理失败 name={} error={}", self->name(), *failure);
        }
    };
    TaskGroup::global().spawn(task(shared_from_this(), socket->id(), session_id, client, old, context,
                                   std::move(sink), mutex, std::move(lock)));
}

asio::awaitable<void> HandleTelnet::open_session(std::string socket_id, std::string session_id,
                                                 std::shared_ptr<ClientTelnet> client,
                                                 std::shared_ptr<ClientTelnet> old,
                                                 std::shared_ptr<TelnetContext> context, TelnetEventSink sink) {
    if (old) {
        auto op = old->close();
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::warn("[telnet] Warning: failed to close previous telnet session {}: {}", session_id, *failure);
    }
    auto op = client->open(context, std::move(sink));
    auto failure = co_await failure_of(std::move(op));
    if (failure) {
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.remove_client(socket_id, session_id, true);
        throw Error(*failure);
    }
    if (client->cancel_session().is_cancelled()) {
        auto close_op = client->close();
        auto close_failure = co_await failure_of(std::move(close_op));
        if (close_failure) {
            spdlog::warn("[telnet] Warning: failed to close cancelled telnet session {}: {}", session_id, *close_failure);
        }
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.remove_client(socket_id, session_id, true);
    }
}

asio::awaitable<void> HandleTelnet::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet close req session_id is empty");
    // Marked before the lock, so an open still connecting sees it.
    if (auto client = sessions_.find_client(socket->id(), session_id)) client->cancel_session().cancel();
    auto mutex = sessions_.find_lock(socket->id(), session_id);
    if (!mutex) co_return;
    auto lock = co_await mutex->lock();
    auto client = sessions_.remove_client(socket->id(), session_id, true);
    if (client) co_await client->close();
}

asio::awaitable<void> HandleTelnet::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    auto mutex = sessions_.find_lock(socket->id(), session_id);
    if (!mutex || !sessions_.find_client(socket->id(), session_id)) {
        spdlog::debug("[telnet] telnet 会话已失效, 丢弃写入 [{}]", session_id);
        co_return;
    }
    auto lock = co_await mutex->lock();
    auto client = sessions_.find_client(socket->id(), session_id);
    if (!client) co_return;
    records_->mark_input(socket_session_key(socket->id(), session_id), text);
    co_await client->write(std::move(text));
}

asio::awaitable<void> HandleTelnet::resize(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    auto mutex = sessions_.find_lock(socket->id(), session_id);
    if (!mutex || !sessions_.find_client(socket->id(), session_id)) {
        spdlog::debug("[telnet] telnet 会话已失效, 丢弃窗口大小变更 [{}]", session_id);
        co_return;
    }
    auto lock = co_await mutex->lock();
    auto client = sessions_.find_client(socket->id(), session_id);
    if (!client) co_return;
    co_await client->set_window_size(size);
}

asio::awaitable<void> HandleTelnet::handle_close(WsSocketPtr socket) {
    auto clients = sessions_.take_socket(socket->id());
    if (!clients) co_return;
    // An open still connecting closes its client when it completes: nobody
    // is left to see that session.
    for (auto& client : *clients) client->cancel_session().cancel();
    for (auto& client : *clients) {
        auto op = client->close();
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::warn("[telnet] Warning: failed to close client_telnet: {}", *failure);
    }
}

VELMORA_COMPONENT(HandleTelnet, 200, [](AppRegistry& app) {
    auto devices = app.require<DeviceService>();
    auto configs = app.require<ConfigTelnetService>();
    return std::make_shared<HandleTelnet>(
        app.require<WsManager>(),
        [devices](std::string id) -> asio::awaitable<std::optional<Shared<entity::device::Model>>> {
            co_return co_await devices->find_by_id(std::move(id));
        },
        [configs](const std::string& id) { return configs->get_by_device_id(id); }, app.require<SessionRecordService>(),
        app.require<TelnetService>());
});

}  // namespace velmora
