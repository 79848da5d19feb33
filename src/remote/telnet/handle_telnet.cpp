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
#include "platform/web/ws/handle/open_refusal.hpp"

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
    auto lookup = [](HandleTelnet& self,
                     WsMessage msg) -> asio::awaitable<std::pair<std::shared_ptr<TelnetContext>, std::string>> {
        auto req = as_payload<TelnetOpen>(*msg);
        auto device = co_await self.devices_(req.device_id);
        if (!device) throw Error("device not found for device_id: " + req.device_id);
        auto config = self.configs_(req.device_id);
        if (!config) throw Error("telnet config not found for device_id: " + req.device_id);
        std::string name = (*device).read()->name;
        co_return std::pair{std::make_shared<TelnetContext>(TelnetContext{*config, req.size, *device}), std::move(name)};
    };
    // The terminal waits for its open's end: it hears why there is none.
    auto looked = co_await or_refuse_open(lookup(*this, msg), [&](const std::string& text) {
        const auto step = refused_step(text);
        ws_->send_text(*socket, step.code(), session_id, step.payload_json());
    });

    const auto context = looked.first;
    auto name = std::move(looked.second);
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
    // The open runs on the session's queue, so the socket's next message is
    // read at once; an open before it of the same session is given up now.
    sessions_.enqueue(socket->id(), session_id, true,
                      [self = shared_from_this(), socket, session_id, context,
                       sink = std::move(sink)](SessionQueue::Cancel cancel) -> asio::awaitable<void> {
                          return self->open_session(socket, session_id, context, sink, std::move(cancel));
                      },
                      SessionQueue::Turn::renew);
}

asio::awaitable<void> HandleTelnet::open_session(WsSocketPtr socket, std::string session_id,
                                                 std::shared_ptr<TelnetContext> context, TelnetEventSink sink,
                                                 SessionQueue::Cancel cancel) {
    const std::string socket_id = socket->id();
    // The session this open replaces gives its slot back first, and its
    // recording ends with it: a close behind this open finds no session, and
    // the new one may never open to end it.
    if (auto old = sessions_.remove_client(socket_id, session_id, false)) {
        auto failure = co_await end_session(socket_id, session_id, std::move(old));
        if (failure) spdlog::warn("[telnet] Warning: failed to close previous telnet session {}: {}", session_id, *failure);
    }
    auto client = ClientTelnet::create();
    // The session's cancellation ends the wait for a slot and the connect.
    auto bound = cancel->notify().on_cancel([client] { client->cancel_session().cancel(); });
    if (!bound) co_return;
    // Stored as it opens, so that input queued behind this open finds it. An
    // open given up before that is never stored and says nothing more: its
    // close was answered already.
    // The generation it was stored under; 0 until then.
    auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);
    TelnetEventSink gated = [handler = weak_from_this(), weak = std::weak_ptr<ClientTelnet>(client), socket,
                             session_id, stored, cancel, sink = std::move(sink)](RespEventTelnet ev) -> asio::awaitable<void> {
        auto self = handler.lock();
        auto client = weak.lock();
        if (self && client && std::holds_alternative<RespEventTelnet::Opened>(ev.kind) && !stored->load()) {
            if (auto put = self->sessions_.put_unless_cancelled(socket->id(), session_id, std::move(client), *cancel)) {
                stored->store(put->generation);
            }
        }
        if (!stored->load() && cancel->is_cancelled()) co_return;
        if (self && !self->sessions_.may_speak(*socket, session_id, stored->load())) co_return;
        co_await sink(std::move(ev));
    };
    auto op = client->open(context, std::move(gated));
    auto failure = co_await failure_of(std::move(op));
    if (!failure && stored->load()) co_return;
    if (!failure) {
        // Given up as it opened: nobody may keep it.
        auto close_op = client->close();
        auto close_failure = co_await failure_of(std::move(close_op));
        if (close_failure) {
            spdlog::warn("[telnet] Warning: failed to close cancelled telnet session {}: {}", session_id, *close_failure);
        }
    }
    if (!sessions_.find_client(socket_id, session_id)) sessions_.forget(socket_id, session_id);
    if (failure) throw Error(*failure);
}

asio::awaitable<void> HandleTelnet::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet close req session_id is empty");
    // At once, before the queue: an open waiting for a slot or a connect
    // stops now. An open session is answered once it has closed.
    const RespEventTelnet closed{RespEventTelnet::Closed{}};
    sessions_.close(
        socket->id(), session_id, CloseAnswer(ws_, socket, closed.code(), session_id, closed.payload_json()),
        [self = shared_from_this(), socket_id = socket->id(),
         session_id](std::shared_ptr<ClientTelnet> client) -> asio::awaitable<void> {
            if (auto failure = co_await self->end_session(socket_id, session_id, std::move(client))) {
                throw Error(*failure);
            }
        });
    co_return;
}

asio::awaitable<std::optional<std::string>> HandleTelnet::end_session(const std::string& socket_id,
                                                                      const std::string& session_id,
                                                                      std::shared_ptr<ClientTelnet> client) {
    auto op = client->close();
    auto failure = co_await failure_of(std::move(op));
    co_await records_->stop(socket_session_key(socket_id, session_id));
    co_return failure;
}

void HandleTelnet::to_session(
    const WsSocket& socket, const std::string& session_id, const char* dropped,
    std::function<asio::awaitable<void>(std::shared_ptr<ClientTelnet>, SessionQueue::Cancel)> op) {
    sessions_.control(
        socket.id(), session_id, [dropped, session_id] { spdlog::debug(fmt::runtime(dropped), session_id); },
        [self = shared_from_this(), op = std::move(op)](std::shared_ptr<ClientTelnet> client, SessionQueue::Cancel cancel) {
            return op(std::move(client), std::move(cancel));
        });
}

asio::awaitable<void> HandleTelnet::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    // Input typed before the automatic login is over waits for it (within
    // the session's cancellation): it never goes to the login's prompts,
    // nor to the one a refused login brings back.
    to_session(*socket, session_id, "[telnet] telnet 会话已失效, 丢弃写入 [{}]",
               [records = records_, key = socket_session_key(socket->id(), session_id), text = std::move(text),
                typed_at = std::chrono::steady_clock::now()](std::shared_ptr<ClientTelnet> client,
                                                             SessionQueue::Cancel cancel) -> asio::awaitable<void> {
                   records->mark_input(key, text);
                   co_await client->write(text, cancel->notify(), typed_at);
               });
    co_return;
}

asio::awaitable<void> HandleTelnet::resize(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("telnet resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    to_session(*socket, session_id, "[telnet] telnet 会话已失效, 丢弃窗口大小变更 [{}]",
               [size](std::shared_ptr<ClientTelnet> client, SessionQueue::Cancel) { return client->set_window_size(size); });
    co_return;
}

asio::awaitable<void> HandleTelnet::handle_close(WsSocketPtr socket) {
    // Every queue of the socket is cancelled as its clients are taken: an
    // open still running or waiting stores nothing.
    auto clients = sessions_.take_socket(socket->id());
    if (!clients) co_return;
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
