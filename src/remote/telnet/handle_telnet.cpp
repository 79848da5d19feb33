#include "remote/telnet/handle_telnet.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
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

namespace {

// The open step that ends an open which never reached the slot or the
// connect (bad payload, unknown device or profile), with the reason.
RespEventTelnet refused_step(const std::string& text) {
    return RespEventTelnet{RespEventTelnet::Step{OpenTelnetStep{0, 300, json::Value(nlohmann::json(text))}}};
}

}  // namespace

asio::awaitable<void> HandleTelnet::open(WsSocketPtr socket, WsMessage msg) {
    const auto session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet open req session_id is empty");
    std::shared_ptr<TelnetContext> context;
    std::string name;
    std::optional<std::string> refused;
    try {
        auto req = as_payload<TelnetOpen>(*msg);
        auto device = co_await devices_(req.device_id);
        if (!device) throw Error("device not found for device_id: " + req.device_id);
        auto config = configs_(req.device_id);
        if (!config) throw Error("telnet config not found for device_id: " + req.device_id);
        context = std::make_shared<TelnetContext>(TelnetContext{*config, req.size, *device});
        name = (*device).read()->name;
    } catch (const std::exception& e) {
        refused = e.what();
    }
    if (refused) {
        // The terminal waits for its open's end: it hears why there is none.
        const auto step = refused_step(*refused);
        ws_->send_text(*socket, step.code(), session_id, step.payload_json());
        throw Error(*refused);
    }

    // Registered before it connects, so that a close arriving meanwhile
    // finds it and cancels its wait for a slot or its connect; the open runs
    // on the session's queue, so the socket's next message is read at once.
    auto client = ClientTelnet::create();
    auto old = sessions_.put_client(socket->id(), session_id, client);
    if (old) old->cancel_session().cancel();

    TelnetEventSink sink = [socket, session_id, context, name, size = context->size, records = records_,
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
    sessions_.enqueue(socket->id(), session_id, true,
                      [self = shared_from_this(), socket_id = socket->id(), session_id, client, old, context,
                       sink = std::move(sink)]() -> asio::awaitable<void> {
                          return self->open_session(socket_id, session_id, client, old, context, sink);
                      });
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
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.forget(socket_id, session_id);
        throw Error(*failure);
    }
    if (client->cancel_session().is_cancelled()) {
        auto close_op = client->close();
        auto close_failure = co_await failure_of(std::move(close_op));
        if (close_failure) {
            spdlog::warn("[telnet] Warning: failed to close cancelled telnet session {}: {}", session_id, *close_failure);
        }
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.forget(socket_id, session_id);
    }
}

asio::awaitable<void> HandleTelnet::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet close req session_id is empty");
    // At once, before the queue: an open waiting for a slot or a connect stops now.
    auto client = sessions_.find_client(socket->id(), session_id);
    if (!client) co_return;
    client->cancel_session().cancel();
    sessions_.enqueue(socket->id(), session_id, false,
                      [self = shared_from_this(), socket_id = socket->id(), session_id,
                       client]() -> asio::awaitable<void> {
                          // The client this close was sent for: an open sent after it
                          // has put its own.
                          auto now = self->sessions_.find_client(socket_id, session_id);
                          if (!now || now == client) self->sessions_.forget(socket_id, session_id);
                          co_await client->close();
                      });
}

void HandleTelnet::to_session(const WsSocket& socket, const std::string& session_id, const char* dropped,
                              std::function<asio::awaitable<void>(std::shared_ptr<ClientTelnet>)> op) {
    // The client as registered now: a client is registered by its open
    // message, before its turn.
    sessions_.control(
        socket.id(), session_id, [dropped, session_id] { spdlog::debug(fmt::runtime(dropped), session_id); },
        [self = shared_from_this(), op = std::move(op)](std::shared_ptr<ClientTelnet> client) {
            return op(std::move(client));
        },
        true);
}

asio::awaitable<void> HandleTelnet::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    to_session(*socket, session_id, "[telnet] telnet 会话已失效, 丢弃写入 [{}]",
               [records = records_, key = socket_session_key(socket->id(), session_id),
                text = std::move(text)](std::shared_ptr<ClientTelnet> client) -> asio::awaitable<void> {
                   records->mark_input(key, text);
                   co_await client->write(text);
               });
    co_return;
}

asio::awaitable<void> HandleTelnet::resize(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    to_session(*socket, session_id, "[telnet] telnet 会话已失效, 丢弃窗口大小变更 [{}]",
               [size](std::shared_ptr<ClientTelnet> client) { return client->set_window_size(size); });
    co_return;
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
