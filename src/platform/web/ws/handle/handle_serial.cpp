#include "platform/web/ws/handle/handle_serial.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/model/ws/req_payload.hpp"
#include "platform/web/ws/handle/open_refusal.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

HandleSerial::HandleSerial(std::shared_ptr<WsManager> ws, SettingsLookup settings,
                           std::shared_ptr<SessionRecordService> records, std::shared_ptr<SerialService> serial,
                           PortLister lister, std::chrono::milliseconds watch_every)
    : ws_(std::move(ws)),
      settings_(std::move(settings)),
      records_(std::move(records)),
      serial_(std::move(serial)),
      lister_(lister ? std::move(lister) : PortLister(serial::available_ports)),
      watch_every_(watch_every) {}

asio::awaitable<void> HandleSerial::start() {
    ws_->register_handle(shared_from_this());
    TaskGroup::global().spawn(watch_ports());
    co_return;
}

asio::awaitable<void> HandleSerial::watch_ports() {
    // The watch runs as long as the handle lives (the process, outside tests).
    std::weak_ptr<HandleSerial> weak = weak_from_this();
    auto list = [](const PortLister& lister) {
        auto ports = lister();
        std::sort(ports.begin(), ports.end());
        return ports;
    };
    auto last = list(lister_);
    const auto every = watch_every_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        co_await timer.async_wait(asio::use_awaitable);
        auto self = weak.lock();
        if (!self) co_return;
        auto now = list(self->lister_);
        if (now == last) continue;
        last = now;
        self->ws_->broadcast_all(RespEventSerialPorts{std::move(now)}.to_resp());
    }
}

asio::awaitable<void> HandleSerial::handle_msg(WsSocketPtr socket, WsMessage msg) {
    switch (msg->type) {
        case 90: co_await open(std::move(socket), std::move(msg)); break;
        case 91: co_await close(std::move(socket), std::move(msg)); break;
        case 92: co_await write(std::move(socket), std::move(msg)); break;
        default: throw Error("invalid event type: " + std::to_string(msg->type));
    }
}

asio::awaitable<void> HandleSerial::open(WsSocketPtr socket, WsMessage msg) {
    const auto session_id = msg->session_id;
    if (session_id.empty()) throw Error("serial open req session_id is empty");
    auto check = [](HandleSerial& self, WsMessage msg) -> asio::awaitable<SerialOpen> {
        auto req = as_payload<SerialOpen>(*msg);
        if (!self.settings_(req.port_name)) throw Error("serial config not found for port: " + req.port_name);
        co_return req;
    };
    // The terminal hears why it does not open, as of a port that cannot be opened.
    const auto req = co_await or_refuse_open(check(*this, msg), [&](const std::string& text) {
        RespEventSerial failed{RespEventSerial::Failed{text}};
        ws_->send_text(*socket, failed.code(), session_id, nlohmann::json(text).dump());
    });
    // Held here too: a failed open drops the registry's hold before this guard ends.
    auto mutex = sessions_.lock_for(socket->id(), session_id);
    auto lock = co_await mutex->lock();
    auto row = settings_(req.port_name);
    if (!row) throw Error("serial config not found for port: " + req.port_name);

    auto client = std::make_shared<ClientSerial>();
    if (auto old = sessions_.put_client(socket->id(), session_id, client)) co_await old->close();

    SerialEventSink sink = [handler = weak_from_this(), me = client.get(), socket, session_id, port = req.port_name,
                            size = req.size, records = records_, record_key = socket_session_key(socket->id(), session_id),
                            serial = serial_](RespEventSerial ev) -> asio::awaitable<void> {
        // A port replaced by a second open or taken by a close says nothing
        // more on the session.
        auto self = handler.lock();
        if (self && !self->sessions_.may_speak(*socket, session_id, me)) co_return;
        switch (ev.code()) {
            case 100: co_await records->start(record_key, "serial", port, size.cols, size.rows); break;
            case 101: co_await records->stop(record_key); break;
            case 103: records->append(record_key, std::get<RespEventSerial::Data>(ev.kind).bytes); break;
            default: break;
        }
        co_await serial->handler_serial_event(socket, session_id, std::move(ev));
    };
    auto op = client->open(*row, std::move(sink));
    auto failure = co_await failure_of(std::move(op));
    if (failure) {
        sessions_.remove_client(socket->id(), session_id, true);
        throw Error(*failure);
    }
}

asio::awaitable<void> HandleSerial::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("serial close req session_id is empty");
    // Every close is answered: the one that takes the port once it has
    // closed, any other (nothing open, a close before it took it) at once.
    // The lock outlives its guard: the close may drop the registry's hold on it.
    auto mutex = sessions_.find_lock(socket->id(), session_id);
    std::optional<AsyncMutex::Guard> guard;
    if (mutex) guard.emplace(co_await mutex->lock());
    if (auto client = sessions_.remove_client(socket->id(), session_id, true)) {
        co_await client->close();
        co_await records_->stop(socket_session_key(socket->id(), session_id));
    }
    co_await serial_->handler_serial_event(socket, session_id, RespEventSerial{RespEventSerial::Closed{}});
}

asio::awaitable<void> HandleSerial::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("serial write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    auto session = co_await sessions_.lock_client(socket->id(), session_id, "serial session not found: ");
    auto& client = session.client;
    records_->mark_input(socket_session_key(socket->id(), session_id), text);
    co_await client->write(std::move(text));
}

asio::awaitable<void> HandleSerial::handle_close(WsSocketPtr socket) {
    auto clients = sessions_.take_socket(socket->id());
    if (!clients) co_return;
    for (auto& client : *clients) co_await client->close();
}

VELMORA_COMPONENT(HandleSerial, 200, [](AppRegistry& app) {
    auto configs = app.require<ConfigSerialService>();
    return std::make_shared<HandleSerial>(
        app.require<WsManager>(),
        [configs](const std::string& port) { return configs->get_by_port_name(port); },
        app.require<SessionRecordService>(), app.require<SerialService>());
});

}  // namespace velmora
