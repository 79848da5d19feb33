#include "platform/web/ws/handle/handle_serial.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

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
    using Row = Shared<entity::config_serial::Model>;
    auto check = [](HandleSerial& self, WsMessage msg) -> asio::awaitable<std::pair<SerialOpen, Row>> {
        auto req = as_payload<SerialOpen>(*msg);
        auto row = self.settings_(req.port_name);
        if (!row) throw Error("serial config not found for port: " + req.port_name);
        co_return std::pair{std::move(req), std::move(*row)};
    };
    // The terminal hears why it does not open, as of a port that cannot be opened.
    auto found = co_await or_refuse_open(check(*this, msg), [&](const std::string& text) {
        RespEventSerial failed{RespEventSerial::Failed{text}};
        ws_->send_text(*socket, failed.code(), session_id, nlohmann::json(text).dump());
    });
    // On the session's queue: the port of an open before it may still be
    // taking a write, and the socket's next message is read at once.
    sessions_.enqueue(socket->id(), session_id, true,
                      [self = shared_from_this(), socket, session_id,
                       found = std::move(found)](SessionQueue::Cancel cancel) -> asio::awaitable<void> {
                          return self->open_session(socket, session_id, found.first, found.second, std::move(cancel));
                      },
                      SessionQueue::Turn::renew);
}

asio::awaitable<void> HandleSerial::open_session(WsSocketPtr socket, std::string session_id, SerialOpen req,
                                                 Shared<entity::config_serial::Model> row, SessionQueue::Cancel cancel) {
    const std::string socket_id = socket->id();
    const auto record_key = socket_session_key(socket_id, session_id);
    // The line this open replaces ends first, its port and its recording
    // with it, whatever this open does: a close behind this open finds no
    // line, and the new one may never open to end it.
    if (auto old = sessions_.remove_client(socket_id, session_id, false)) co_await end_line(record_key, std::move(old));
    // Stored before it opens, so that its first event may speak; one given
    // up before that is never stored: its close was answered already.
    auto client = std::make_shared<ClientSerial>();
    auto stored = sessions_.put_unless_cancelled(socket_id, session_id, client, *cancel);
    if (!stored) co_return;
    // A close comes to its turn only once this open is done: the port it is
    // taking is given up the moment the close is sent.
    const auto given_up = cancel->notify().on_cancel([weak = std::weak_ptr(client)] {
        if (auto line = weak.lock()) line->give_up();
    });
    if (!given_up) client->give_up();

    SerialEventSink sink = [handler = weak_from_this(), generation = stored->generation, socket, session_id,
                            port = req.port_name, size = req.size, records = records_, record_key,
                            serial = serial_](RespEventSerial ev) -> asio::awaitable<void> {
        // A port replaced by a second open or taken by a close says nothing
        // more on the session.
        auto self = handler.lock();
        if (self && !self->sessions_.may_speak(*socket, session_id, generation)) co_return;
        switch (ev.code()) {
            case 100: co_await records->start(record_key, "serial", port, size.cols, size.rows); break;
            case 101: co_await records->stop(record_key); break;
            case 103: records->append(record_key, std::get<RespEventSerial::Data>(ev.kind).bytes); break;
            default: break;
        }
        co_await serial->handler_serial_event(socket, session_id, std::move(ev));
    };
    auto op = client->open(std::move(row), std::move(sink));
    auto failure = co_await failure_of(std::move(op));
    if (failure) {
        // A close that took it meanwhile closes it and answers for it.
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.forget(socket_id, session_id);
        throw Error(*failure);
    }
}

asio::awaitable<void> HandleSerial::end_line(std::string record_key, std::shared_ptr<ClientSerial> client) {
    co_await client->close();
    co_await records_->stop(std::move(record_key));
}

asio::awaitable<void> HandleSerial::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("serial close req session_id is empty");
    // At once, before the queue: writes waiting there are given up, and the
    // one a port does not take ends within its time-out. An open port is
    // answered once it has closed.
    sessions_.close(
        socket->id(), session_id,
        CloseAnswer(ws_, socket, RespEventSerial{RespEventSerial::Closed{}}.code(), session_id),
        [self = shared_from_this(), key = socket_session_key(socket->id(), session_id)](
            std::shared_ptr<ClientSerial> client) { return self->end_line(key, std::move(client)); });
    co_return;
}

asio::awaitable<void> HandleSerial::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("serial write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    // Queued: a port that takes no data holds its write up to the time-out.
    // Input behind the user's close, or for a line never opened, is dropped.
    sessions_.control(
        socket->id(), session_id, [session_id] { spdlog::debug("[serial] 串口会话已失效, 丢弃写入 [{}]", session_id); },
        [self = shared_from_this(), key = socket_session_key(socket->id(), session_id),
         text = std::move(text)](std::shared_ptr<ClientSerial> client, SessionQueue::Cancel) -> asio::awaitable<void> {
            self->records_->mark_input(key, text);
            co_await client->write(text);
        });
    co_return;
}

asio::awaitable<void> HandleSerial::handle_close(WsSocketPtr socket) {
    // Every queue of the socket is cancelled as its clients are taken.
    auto clients = sessions_.take_socket_sessions(socket->id());
    if (!clients) co_return;
    // Each recording ends here too: the line's own end may be cut short.
    for (auto& entry : *clients) {
        auto key = socket_session_key(socket->id(), entry.first);
        co_await end_line(std::move(key), std::move(entry.second));
    }
}

VELMORA_COMPONENT(HandleSerial, 200, [](AppRegistry& app) {
    auto configs = app.require<ConfigSerialService>();
    return std::make_shared<HandleSerial>(
        app.require<WsManager>(),
        [configs](const std::string& port) { return configs->get_by_port_name(port); },
        app.require<SessionRecordService>(), app.require<SerialService>());
});

}  // namespace velmora
