#include "remote/rdp/handle_rdp.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/desktop/clipboard_service.hpp"
#include "platform/service/service_config_rdp.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "protocol/rdp/core/error.hpp"
#include "remote/rdp/rdp_controls.hpp"
#include "remote/rdp/service_rdp.hpp"

namespace asio = boost::asio;

namespace velmora {

using rdp::Task;

// ---- the handle ----

HandleRdp::HandleRdp(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
                     std::shared_ptr<ConfigRdpService> configs, std::shared_ptr<RdpService> service,
                     std::shared_ptr<KnownHostService> known_hosts, ClientFactory make_client)
    : ws_(std::move(ws)),
      devices_(std::move(devices)),
      configs_(std::move(configs)),
      service_(std::move(service)),
      known_hosts_(std::move(known_hosts)),
      make_client_(std::move(make_client)) {
    if (!make_client_) {
        make_client_ = [hosts = known_hosts_] {
            rdp::ClientRdp::Services services;
            services.known_hosts = hosts;
            return rdp::ClientRdp::create(std::move(services));
        };
    }
}

asio::awaitable<void> HandleRdp::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

namespace {

const std::string& require_session_id(const WsMessage& msg, const char* empty_text) {
    if (msg->session_id.empty()) throw Error(empty_text);
    return msg->session_id;
}

// An open that never reached the connection (bad payload, unknown device or
// profile) ends with the failure step of the first stage, and the reason.
[[noreturn]] void refuse_open(const RdpService& service, const WsSocket& socket, const std::string& session_id,
                              std::string text) {
    OpenRdpStep step{5, 300, json::Value(nlohmann::json(text))};
    service.handler_rdp_event(socket, session_id, RespEventRdp{RespEventRdp::OpenStep{std::move(step)}});
    throw Error(std::move(text));
}

// Runs `fn`; a failure of it refuses the open.
template <class Fn>
auto or_refuse(const RdpService& service, const WsSocket& socket, const std::string& session_id, Fn&& fn) {
    std::optional<std::string> failure;
    try {
        return fn();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    refuse_open(service, socket, session_id, std::move(*failure));
}

}  // namespace

asio::awaitable<void> HandleRdp::handle_msg(WsSocketPtr socket, WsMessage msg) {
    switch (msg->type) {
        case 80: handle_open(socket, msg); break;
        case 81: handle_close(socket, msg); break;
        case 82: handle_input(socket, msg); break;
        case 83: handle_resize(socket, msg); break;
        case 84: handle_visibility(socket, msg); break;
        case 85: handle_auth_answer(socket, msg); break;
        case 86: handle_frame_sync(socket, msg); break;
        case 87: handle_focus(socket, msg); break;
        default: throw Error("invalid event type: " + std::to_string(msg->type));
    }
    co_return;
}

HandleRdp::ClientPtr HandleRdp::resolve_session(const std::string& socket_id, const std::string& session_id) const {
    if (!sessions_.find_lock(socket_id, session_id)) return nullptr;
    return sessions_.find_client(socket_id, session_id);
}

void HandleRdp::handle_open(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp open req session_id is empty");
    auto req = or_refuse(*service_, *socket, session_id, [&] { return as_payload<RdpOpen>(*msg); });
    // An open before this one of the same session is given up at once.
    sessions_.enqueue(
        socket->id(), session_id, true,
        [self = shared_from_this(), socket, msg, req](SessionQueue::Cancel cancel) -> Task<void> {
            return self->open_session(socket, msg, req, std::move(cancel));
        },
        SessionQueue::Turn::renew);
}

Task<void> HandleRdp::open_session(WsSocketPtr socket, WsMessage msg, RdpOpen req, SessionQueue::Cancel cancel) {
    const std::string socket_id = socket->id();
    const std::string session_id = msg->session_id;
    // The desktop this open replaces ends first, whatever this open does.
    if (auto old = sessions_.remove_client(socket_id, session_id, false)) {
        forget_live(*old);
        auto close_old = old->close();
        co_await failure_of(std::move(close_old));
    }
    auto device = co_await devices_->find_by_id(req.device_id);
    if (!device) refuse_open(*service_, *socket, session_id, "device not found for device_id: " + req.device_id);
    auto config = configs_->get_by_device_id(req.device_id);
    if (!config) refuse_open(*service_, *socket, session_id, "rdp config not found for device_id: " + req.device_id);
    auto context = std::make_shared<const rdp::RdpContext>(rdp::RdpContext{*config, req.size, *device});

    ClientPtr client = make_client_();
    // The session's cancellation ends the connect and its prompts at once.
    auto bound = cancel->notify().on_cancel([client] { client->cancel().cancel(); });
    if (!bound) co_return;
    // Registered while it opens, so that a prompt's answer finds it.
    sessions_.put_client(socket_id, session_id, client);
    // An open given up before it reached the viewer says nothing more: its
    // close was answered already.
    rdp::OnEventRdp on_event = [self = weak_from_this(), service = service_, socket, session_id, cancel,
                                raw = client.get()](RespEventRdp ev) -> Task<void> {
        auto handle = self.lock();
        if (!handle) co_return;
        const bool opened = std::holds_alternative<RespEventRdp::Opened>(ev.kind);
        if (!handle->pass_event(raw, *cancel, opened)) co_return;
        if (std::holds_alternative<RespEventRdp::Closed>(ev.kind)) handle->forget_live(*raw);
        service->handler_rdp_event(*socket, session_id, std::move(ev));
    };
    auto op = client->open(context, std::move(on_event));
    auto failure = co_await failure_of(std::move(op));
    if (!failure && !is_live(*client)) {
        // Given up as it opened: nobody may keep it.
        auto close_op = client->close();
        co_await failure_of(std::move(close_op));
    }
    if (failure || !is_live(*client)) {
        if (sessions_.find_client(socket_id, session_id) == client) sessions_.forget(socket_id, session_id);
    }
    if (failure) throw Error(*failure);
}

bool HandleRdp::pass_event(const rdp::ClientRdp* client, const CancelSession& cancel, bool opened) {
    std::lock_guard g(live_mutex_);
    if (live_.contains(client)) return true;
    if (cancel.is_cancelled()) return false;
    if (opened) live_.insert(client);
    return true;
}

bool HandleRdp::is_live(const rdp::ClientRdp& client) const {
    std::lock_guard g(live_mutex_);
    return live_.contains(&client);
}

void HandleRdp::forget_live(const rdp::ClientRdp& client) {
    std::lock_guard g(live_mutex_);
    live_.erase(&client);
}

void HandleRdp::handle_close(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp close req session_id is empty");
    // At once, before the queue: an open connecting or waiting at a prompt
    // stops now, and is answered now. An open desktop is answered once it has
    // closed, and what it says meanwhile is not passed on.
    sessions_.close(
        socket->id(), session_id,
        CloseAnswer(ws_, socket, RespEventRdp{RespEventRdp::Closed{}}.code(), session_id),
        [self = shared_from_this()](ClientPtr client) { return self->close_session(std::move(client)); },
        [this](const rdp::ClientRdp& client) { return is_live(client); });
}

Task<void> HandleRdp::close_session(ClientPtr client) {
    forget_live(*client);
    co_await client->close();
}

void HandleRdp::queue_control(const WsSocketPtr& socket, const std::string& session_id, bool warn,
                              const char* dropped, std::function<Task<void>(ClientPtr)> op) {
    auto log_dropped = [warn, dropped, session_id] {
        if (warn) spdlog::warn(fmt::runtime(dropped), session_id);
        else spdlog::debug(fmt::runtime(dropped), session_id);
    };
    // The session object is looked up when the job's turn comes: controls
    // sent right behind an open go to the session that open made.
    sessions_.control(socket->id(), session_id, log_dropped,
                      [self = shared_from_this(), op = std::move(op)](ClientPtr client, SessionQueue::Cancel) {
                          return op(std::move(client));
                      });
}

void HandleRdp::handle_input(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp input req session_id is empty");
    auto events = as_payload<std::vector<RdpInput>>(*msg);
    if (sessions_.find_lock(socket->id(), session_id)) {
        if (auto text = rdp::describe_input(events)) spdlog::debug("[rdp] {} {}", session_id, *text);
    }
    queue_control(socket, session_id, true, "[rdp] rdp 会话已失效, 丢弃输入 [{}]",
                  [events = std::move(events)](ClientPtr client) { return client->input(events); });
}

void HandleRdp::handle_resize(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    // A refused size leaves the desktop as it is and tells the viewer why.
    queue_control(socket, session_id, false, "[rdp] rdp 会话已失效, 丢弃窗口大小变更 [{}]",
                  [size, socket, session_id, service = service_](ClientPtr client) -> Task<void> {
                      std::optional<std::string> failure;
                      try {
                          co_await client->set_window_size(size);
                      } catch (const rdp::RdpProtocolError& e) {
                          failure = e.message;
                      } catch (const Error& e) {
                          failure = e.what();
                      }
                      if (!failure) co_return;
                      service->handler_rdp_event(*socket, session_id, RespEventRdp{RespEventRdp::Error{*failure}});
                      throw Error(*failure);
                  });
}

void HandleRdp::handle_visibility(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp visibility req session_id is empty");
    bool visible = as_payload<bool>(*msg);
    queue_control(socket, session_id, false, "[rdp] rdp 会话已失效, 丢弃可见性变更 [{}]",
                  [visible](ClientPtr client) { return client->suppress_output(visible); });
}

void HandleRdp::handle_auth_answer(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp auth answer req session_id is empty");
    auto data = as_payload<SshAuthAnswerData>(*msg);
    if (static_cast<std::uint16_t>(data.code) >= 11) {
        throw Error("rdp auth answer code invalid: " + std::to_string(data.code));
    }
    // No queue: the open waiting for this answer holds it.
    auto client = sessions_.find_client(socket->id(), session_id);
    if (!client) throw Error("rdp cert session not found: " + session_id);
    // A late answer, to a question of an open the page replaced, is no fault.
    try {
        client->notify_cert_answer(data.request_id, ssh_auth_answer_from_code(data.code));
    } catch (const std::exception& e) {
        spdlog::info("[rdp] 证书询问已结束, 忽略迟到的答案: {}", e.what());
    }
}

void HandleRdp::handle_frame_sync(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp frame sync req session_id is empty");
    auto stamp = as_payload<std::uint64_t>(*msg);
    auto client = resolve_session(socket->id(), session_id);
    if (!client) {
        spdlog::debug("[rdp] rdp 会话已失效, 丢弃帧同步 [{}]", session_id);
        return;
    }
    client->ack_frame(stamp);
}

void HandleRdp::handle_focus(const WsSocketPtr& socket, const WsMessage& msg) {
    const std::string& session_id = require_session_id(msg, "rdp focus req session_id is empty");
    auto area = as_payload<std::optional<RdpFocus>>(*msg);
    auto client = resolve_session(socket->id(), session_id);
    if (!client) {
        spdlog::debug("[rdp] rdp 会话已失效, 丢弃焦点区变更 [{}]", session_id);
        return;
    }
    client->set_focus(area);
}

asio::awaitable<void> HandleRdp::handle_close(WsSocketPtr socket) {
    // Every queue of the socket is cancelled as its sessions are taken: an
    // open still running or waiting keeps nothing.
    auto clients = sessions_.take_socket(socket->id());
    if (!clients) co_return;
    for (auto& client : *clients) {
        client->cancel().cancel();
        co_await client->close();
        forget_live(*client);
    }
}

namespace {

// Sessions share the clipboard watcher's view of the local clipboard.
std::shared_ptr<HandleRdp> make_handle_rdp(AppRegistry& app) {
    auto hosts = app.require<KnownHostService>();
    auto clipboard = rdp::watched_local_clipboard(app.require<ClipboardService>());
    HandleRdp::ClientFactory make_client = [hosts, clipboard] {
        rdp::ClientRdp::Services services;
        services.known_hosts = hosts;
        services.clipboard = clipboard;
        return rdp::ClientRdp::create(std::move(services));
    };
    return std::make_shared<HandleRdp>(app.require<WsManager>(), app.require<DeviceService>(),
                                       app.require<ConfigRdpService>(), app.require<RdpService>(), hosts,
                                       std::move(make_client));
}

}  // namespace

VELMORA_COMPONENT(HandleRdp, 200, make_handle_rdp);

}  // namespace velmora
