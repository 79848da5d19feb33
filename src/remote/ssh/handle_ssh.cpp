#include "remote/ssh/handle_ssh.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/web/ws/handle/open_refusal.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ssh/service_ssh.hpp"

namespace asio = boost::asio;

namespace velmora {

HandleSsh::HandleSsh(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
                     std::shared_ptr<ConfigSshService> configs, std::shared_ptr<SessionRecordService> records,
                     std::shared_ptr<SshService> service, std::shared_ptr<ClientSessionFactory> factory)
    : ws_(std::move(ws)),
      devices_(std::move(devices)),
      configs_(std::move(configs)),
      records_(std::move(records)),
      service_(std::move(service)),
      factory_(std::move(factory)) {}

asio::awaitable<void> HandleSsh::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

asio::awaitable<void> HandleSsh::handle_msg(WsSocketPtr socket, WsMessage msg) {
    switch (msg->type) {
        case 20: co_await open(std::move(socket), std::move(msg)); break;
        case 21: co_await close(std::move(socket), std::move(msg)); break;
        case 22: co_await write(std::move(socket), std::move(msg)); break;
        case 23: co_await resize(std::move(socket), std::move(msg)); break;
        default: throw Error("invalid event type: " + std::to_string(msg->type));
    }
}

namespace {

// The terminal's open step that ends an open which never reached the
// connect (bad payload, unknown device or profile), with the reason.
OpenSshStep refused_step(const std::string& text) { return OpenSshStep{10, 500, json::Value(nlohmann::json(text))}; }

}  // namespace

SshEventSink HandleSsh::build_sink(WsSocketPtr socket, WsMessage msg, std::string device_name, WindowSize size) {
    // Recordings are the socket's session's: another socket may use the
    // same session id.
    std::string record_key = socket_session_key(socket->id(), msg->session_id);
    return [socket, msg, device_name, size, record_key, records = records_,
            service = service_](RespEventSsh ev) -> asio::awaitable<void> {
        if (std::holds_alternative<RespEventSsh::Opened>(ev.kind)) {
            co_await records->start(record_key, "ssh", device_name, size.cols, size.rows);
        } else if (std::holds_alternative<RespEventSsh::Closed>(ev.kind)) {
            co_await records->stop(record_key);
        } else if (auto* out = std::get_if<RespEventSsh::Output>(&ev.kind)) {
            records->append(record_key, out->bytes);
        }
        co_await service->handler_ssh_event(socket, msg, std::move(ev));
    };
}

asio::awaitable<void> HandleSsh::open(WsSocketPtr socket, WsMessage msg) {
    const auto session_id = msg->session_id;
    if (session_id.empty()) throw Error("ssh open req session_id is empty");
    auto lookup = [](HandleSsh& self, WsMessage msg) -> asio::awaitable<std::pair<std::shared_ptr<SshContext>, std::string>> {
        auto req = as_payload<SshOpen>(*msg);
        auto device = co_await self.devices_->find_by_id(req.device_id);
        if (!device) throw Error("device not found for device_id: " + req.device_id);
        auto config = self.configs_->get_by_device_id(req.device_id);
        if (!config) throw Error("ssh config not found for device_id: " + req.device_id);
        std::string name = device->read()->name;
        co_return std::pair{std::make_shared<SshContext>(SshContext{*config, req.size, *device}), std::move(name)};
    };
    // The interface waits for the open's end: it hears why there is none.
    auto looked = co_await or_refuse_open(lookup(*this, msg), [&](const std::string& text) {
        const auto step = refused_step(text);
        ws_->send_text(*socket, RespEventSsh{RespEventSsh::OpenStep{step}}.code(), session_id, json::to_text(step));
    });

    // The connect runs on the session's queue: input and a close of this
    // session sent behind it join that queue, and the socket's next message
    // (prompt answers, other terminals) is read at once. An open before this
    // one of the same session is given up at once.
    const auto context = looked.first;
    auto device_name = std::move(looked.second);
    const WindowSize size = context->size;
    sessions_.enqueue(socket->id(), session_id, true,
                      [self = shared_from_this(), socket, msg, context, device_name,
                       size](SessionQueue::Cancel cancel) -> asio::awaitable<void> {
                          return self->open_ssh_session(socket, msg, context, device_name, size, std::move(cancel));
                      },
                      SessionQueue::Turn::renew);
}

asio::awaitable<void> HandleSsh::open_ssh_session(WsSocketPtr socket, WsMessage msg,
                                                  std::shared_ptr<SshContext> context, std::string device_name,
                                                  WindowSize size, SessionQueue::Cancel cancel) {
    const std::string socket_id = socket->id();
    const std::string session_id = msg->session_id;
    const std::string record_key = socket_session_key(socket_id, session_id);
    // The session this open replaces ends first, whatever this open does:
    // its recording before the new open starts, its channel over the network
    // beside the queue, so that the new one's input does not wait for it.
    if (auto old = sessions_.remove_client(socket_id, session_id, false)) {
        co_await records_->stop(record_key);
        TaskGroup::global().spawn([](std::shared_ptr<ClientSsh> old, std::string session_id) -> asio::awaitable<void> {
            auto close_op = old->close();
            if (auto f = co_await failure_of(std::move(close_op))) {
                spdlog::warn("[ssh] Warning: failed to close previous ssh session {}: {}", session_id, *f);
            }
        }(std::move(old), session_id));
    }
    // The factory knows the open by socket and session.
    auto client = std::make_shared<ClientSsh>(socket_session_key(socket_id, session_id), factory_);
    // The client types as soon as it hears of the open: the session is stored
    // before that is sent, so that its first input finds it (queued behind
    // this open). An open given up before that is never stored and says
    // nothing more: its close was answered already.
    auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);  // its generation once stored
    SshEventSink announce = [handler = weak_from_this(), sink = build_sink(socket, msg, device_name, size),
                             weak = std::weak_ptr<ClientSsh>(client), socket, session_id, stored,
                             cancel](RespEventSsh ev) -> asio::awaitable<void> {
        // Weak: the client holds this sink, and the handler the client.
        auto self = handler.lock();
        auto client = weak.lock();
        if (self && client && std::holds_alternative<RespEventSsh::Opened>(ev.kind) && !stored->load()) {
            if (auto put = self->sessions_.put_unless_cancelled(socket->id(), session_id, std::move(client), *cancel)) {
                stored->store(put->generation);
            }
        }
        if (!stored->load() && cancel->is_cancelled()) co_return;
        if (self && !self->sessions_.may_speak(*socket, session_id, stored->load())) co_return;
        co_await sink(std::move(ev));
    };
    auto op = client->open(context, std::move(announce), cancel->notify());
    auto failure = co_await failure_of(std::move(op));
    if (failure) {
        // An open that fails after it was stored leaves the session closed,
        // its recording ended.
        if (stored->load() && sessions_.find_client(socket_id, session_id) == client) {
            sessions_.remove_client(socket_id, session_id, false);
            co_await records_->stop(record_key);
        }
        if (!sessions_.find_client(socket_id, session_id)) sessions_.forget(socket_id, session_id);
        throw Error(*failure);
    }
    if (!stored->load()) {
        // Given up as it connected (a close, a reopen, the socket's
        // disconnect): nobody may keep it.
        auto close_op = client->close();
        co_await failure_of(std::move(close_op));
        if (!sessions_.find_client(socket_id, session_id)) sessions_.forget(socket_id, session_id);
        throw Error(kSshOpenCancelled);
    }
}

asio::awaitable<void> HandleSsh::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("ssh close req session_id is empty");
    // At once, before the queue: whatever the session runs or waits for stops
    // now. An open session is answered once its channel has closed.
    sessions_.close(
        socket->id(), session_id,
        CloseAnswer(ws_, socket, RespEventSsh{RespEventSsh::Closed{}}.code(), session_id),
        [self = shared_from_this(), key = socket_session_key(socket->id(), session_id)](
            std::shared_ptr<ClientSsh> client) -> asio::awaitable<void> {
            auto close_op = client->close();
            if (auto f = co_await failure_of(std::move(close_op))) {
                spdlog::warn("[ssh] Warning: failed to close client_ssh: {}", *f);
            }
            co_await self->records_->stop(key);
        });
    co_return;
}

asio::awaitable<void> HandleSsh::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("ssh write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    // Queued: a peer that takes no input fills the channel, and the write
    // would wait for it.
    sessions_.control(
        socket->id(), session_id, [session_id] { spdlog::debug("[ssh] ssh 会话已失效, 丢弃写入 [{}]", session_id); },
        [self = shared_from_this(), key = socket_session_key(socket->id(), session_id),
         text = std::move(text)](std::shared_ptr<ClientSsh> client, SessionQueue::Cancel) -> asio::awaitable<void> {
            self->records_->mark_input(key, text);
            co_await client->write(text);
        });
    co_return;
}

asio::awaitable<void> HandleSsh::resize(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("ssh resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    sessions_.control(
        socket->id(), session_id,
        [session_id] { spdlog::debug("[ssh] ssh 会话已失效, 丢弃窗口大小变更 [{}]", session_id); },
        [self = shared_from_this(), size](std::shared_ptr<ClientSsh> client, SessionQueue::Cancel) {
            return client->set_window_size(size);
        });
    co_return;
}

asio::awaitable<void> HandleSsh::handle_close(WsSocketPtr socket) {
    // Every queue of the socket is cancelled as its clients are taken: an
    // open still running or waiting stores nothing.
    auto clients = sessions_.take_socket(socket->id());
    if (clients) {
        for (auto& client : *clients) {
            auto op = client->close();
            if (auto f = co_await failure_of(std::move(op))) spdlog::warn("[ssh] Warning: failed to close client_ssh: {}", *f);
        }
    }
}

VELMORA_COMPONENT(HandleSsh, 200, [](AppRegistry& app) {
    return std::make_shared<HandleSsh>(app.require<WsManager>(), app.require<DeviceService>(),
                                       app.require<ConfigSshService>(), app.require<SessionRecordService>(),
                                       app.require<SshService>(), app.require<ClientSessionFactory>());
});

// ---------------------------------------------------------------------------

HandleSshAuth::HandleSshAuth(std::shared_ptr<WsManager> ws, std::shared_ptr<ClientSessionFactory> factory)
    : ws_(std::move(ws)), factory_(std::move(factory)) {}

asio::awaitable<void> HandleSshAuth::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

asio::awaitable<void> HandleSshAuth::handle_msg(WsSocketPtr socket, WsMessage msg) {
    if (msg->type != 30) throw Error("invalid event type: " + std::to_string(msg->type));
    auto data = as_payload<SshAuthAnswerData>(*msg);
    auto answer = ssh_auth_answer_from_code(data.code);
    spdlog::info("[ssh] 收到 SSH 认证交互的入站答案：request_id={}, answer={}", data.request_id,
                 ssh_auth_answer_name(answer));
    // A late answer, to a question of an open the page replaced or closed,
    // finds nobody waiting: the user's own doing, no fault.
    if (!factory_->answer_auth(data.request_id, answer)) {
        spdlog::info("[ssh] SSH 认证交互已结束, 忽略迟到的答案 request_id={}", data.request_id);
    }
    co_return;
}

VELMORA_COMPONENT(HandleSshAuth, 200, [](AppRegistry& app) {
    return std::make_shared<HandleSshAuth>(app.require<WsManager>(), app.require<ClientSessionFactory>());
});

}  // namespace velmora
