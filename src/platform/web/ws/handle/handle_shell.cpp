#include "platform/web/ws/handle/handle_shell.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/model/ws/req_payload.hpp"
#include "core/time_util.hpp"
#include "platform/web/ws/close_answer.hpp"
#include "platform/web/ws/handle/open_refusal.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<void> ShellSessionClient::write(std::string bytes) {
    if (auto* pty = std::get_if<std::shared_ptr<ClientShellPty>>(&client)) {
        co_await (*pty)->write(std::move(bytes));
        co_return;
    }
    auto& rec = std::get<std::shared_ptr<ShellSessionRecord>>(client);
    rec->record_input(0, bytes);
    co_await rec->client()->write(std::move(bytes));
}

asio::awaitable<void> ShellSessionClient::set_window_size(WindowSize size) {
    if (auto* pty = std::get_if<std::shared_ptr<ClientShellPty>>(&client)) {
        co_await (*pty)->set_window_size(size);
        co_return;
    }
    co_await std::get<std::shared_ptr<ShellSessionRecord>>(client)->client()->set_window_size(size);
}

asio::awaitable<void> ShellSessionClient::close() {
    if (auto* pty = std::get_if<std::shared_ptr<ClientShellPty>>(&client)) {
        co_await (*pty)->close();
        co_return;
    }
    std::get<std::shared_ptr<ShellSessionRecord>>(client)->detach(view_token);
}

HandleShell::HandleShell(std::shared_ptr<WsManager> ws, std::shared_ptr<ShellSessionHub> hub,
                         std::shared_ptr<SessionRecordService> records, std::shared_ptr<ShellService> shells)
    : ws_(std::move(ws)), hub_(std::move(hub)), records_(std::move(records)), shells_(std::move(shells)) {}

asio::awaitable<void> HandleShell::start() {
    ws_->register_handle(shared_from_this());
    co_return;
}

asio::awaitable<void> HandleShell::handle_msg(WsSocketPtr socket, WsMessage msg) {
    switch (msg->type) {
        case 0: co_await open(std::move(socket), std::move(msg)); break;
        case 1: co_await close(std::move(socket), std::move(msg)); break;
        case 2: co_await write(std::move(socket), std::move(msg)); break;
        case 3: co_await resize(std::move(socket), std::move(msg)); break;
        case 4: co_await snapshot(std::move(socket), std::move(msg)); break;
        default: throw Error("invalid event type: " + std::to_string(msg->type));
    }
}

ShellEventSink HandleShell::build_sink(WsSocketPtr socket, std::string session_id, std::string shell_id,
                                       WindowSize size, Stored stored) {
    return [handler = weak_from_this(), socket, session_id, shell_id, size, stored, records = records_,
            record_key = socket_session_key(socket->id(), session_id),
            shells = shells_](RespEventShell ev) -> asio::awaitable<void> {
        // Weak: the handler holds the client, and the client this sink.
        auto self = handler.lock();
        if (self && !self->sessions_.may_speak(*socket, session_id, stored->load())) co_return;
        switch (ev.code()) {
            case 0: co_await records->start(record_key, "shell", shell_id, size.cols, size.rows); break;
            case 1:
            case 4: co_await records->stop(record_key); break;
            default: break;
        }
        // A close answered while the recording waited was the id's last word.
        if (self && !self->sessions_.may_speak(*socket, session_id, stored->load())) co_return;
        co_await shells->handler_shell_event(socket, session_id, ev);
        // Output is recorded once it is on its way: a typed echo does not wait
        // for the file, and the socket sends a chunk while it is recorded.
        if (auto* out = std::get_if<RespEventShell::Output>(&ev.kind)) records->append(record_key, out->bytes);
    };
}

ShellEventSink HandleShell::build_viewer(WsSocketPtr socket, std::string session_id, Stored stored) {
    return [handler = weak_from_this(), socket, session_id, stored,
            shells = shells_](RespEventShell ev) -> asio::awaitable<void> {
        auto self = handler.lock();
        if (self && !self->sessions_.may_speak(*socket, session_id, stored->load())) co_return;
        co_await shells->handler_shell_event(socket, session_id, ev);
    };
}

std::shared_ptr<ShellSessionClient> HandleShell::store(const WsSocket& socket, const std::string& session_id,
                                                       std::shared_ptr<ShellSessionClient> client,
                                                       const Stored& stored) {
    // Put first: until `stored` is set, the new client speaks as one not yet stored.
    auto put = sessions_.store(socket.id(), session_id, std::move(client));
    stored->store(put.generation);
    return std::move(put.replaced);
}

namespace {

// The session a reopen replaced: its failed close is its own, never the
// new open's failure.
asio::awaitable<void> close_replaced(std::shared_ptr<ShellSessionClient> old, std::string session_id) {
    if (!old) co_return;
    auto op = old->close();
    if (auto failure = co_await failure_of(std::move(op))) {
        spdlog::warn("[shell] Warning: failed to close previous shell session {}: {}", session_id, *failure);
    }
}

}  // namespace

asio::awaitable<void> HandleShell::open(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("shell open req session_id is empty");
    // The terminal hears why it did not open.
    co_await or_refuse_open(open_session(socket, msg), [&](const std::string& text) {
        ws_->send_text(*socket, RespEventShell{RespEventShell::Text{}}.code(), session_id, nlohmann::json(text).dump());
    });
}

asio::awaitable<void> HandleShell::open_session(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    auto req = as_payload<ShellOpen>(*msg);
    // Held here too: a failed open drops the registry's hold before this guard ends.
    auto mutex = sessions_.lock_for(socket->id(), session_id);
    auto lock = co_await mutex->lock();
    // The shell this open replaces ends first, its recording with it,
    // whatever this open does.
    if (auto old = sessions_.remove_client(socket->id(), session_id, false)) {
        const std::string socket_id = socket->id();
        co_await end_shell(socket_id, session_id, std::move(old));
    }

    auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!req.attach_process_id) {
        auto descr = shells_->find_by_shell_id(req.shell_id);
        if (!descr) throw Error("shell not found: " + req.shell_id);
        ConfigShell cfg;
        cfg.shell_descr = std::move(*descr);
        cfg.work_dir = req.cwd;
        auto context = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(std::move(cfg)), req.size});
        auto client = std::make_shared<ClientShellPty>();
        co_await client->open(context, build_sink(socket, session_id, req.shell_id, req.size, stored));
        auto old = store(*socket, session_id, std::make_shared<ShellSessionClient>(ShellSessionClient{client}), stored);
        lock.unlock();
        co_await close_replaced(std::move(old), session_id);
        co_return;
    }

    auto record = hub_->get(*req.attach_process_id);
    if (!record) throw Error("interactive process not found: " + *req.attach_process_id);
    auto token = co_await record->attach(build_viewer(socket, session_id, stored));
    auto old = store(*socket, session_id, std::make_shared<ShellSessionClient>(ShellSessionClient{record, token}), stored);
    co_await close_replaced(std::move(old), session_id);
}

asio::awaitable<void> HandleShell::close(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("shell close req session_id is empty");
    // Every close is answered: the one that takes the session's client once
    // it has closed, any other (nothing open, a close before it took it) at
    // once. The client taken says nothing more on the session.
    // The lock outlives its guard: the close may drop the registry's hold on it.
    auto mutex = sessions_.find_lock(socket->id(), session_id);
    std::optional<AsyncMutex::Guard> guard;
    if (mutex) guard.emplace(co_await mutex->lock());
    if (auto client = sessions_.remove_client(socket->id(), session_id, false)) {
        const std::string socket_id = socket->id();
        co_await end_shell(socket_id, session_id, std::move(client));
    }
    const RespEventShell closed{RespEventShell::Closed{}};
    const CloseAnswer answer(ws_, socket, closed.code(), session_id, ShellService::payload_json(closed));
    co_await answer.send_behind_output();
}

asio::awaitable<void> HandleShell::end_shell(const std::string& socket_id, const std::string& session_id,
                                             std::shared_ptr<ShellSessionClient> client) {
    auto op = client->close();
    if (auto failure = co_await failure_of(std::move(op))) {
        spdlog::warn("[shell] Warning: failed to close client_shell: {}", *failure);
    }
    co_await records_->stop(socket_session_key(socket_id, session_id));
}

asio::awaitable<void> HandleShell::write(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("shell write req session_id is empty");
    auto text = as_payload<std::string>(*msg);
    // Input behind the user's close, or for a session never opened, is dropped.
    auto session = co_await sessions_.find_locked(socket->id(), session_id);
    if (!session) {
        spdlog::debug("[shell] shell 会话已失效, 丢弃写入 [{}]", session_id);
        co_return;
    }
    auto& client = session->client;
    // The mark is the recording's before the key reaches the shell; its line
    // is written once the key is on its way.
    auto mark = records_->hold_input_mark(socket_session_key(socket->id(), session_id), text);
    co_await client->write(std::move(text));
}

asio::awaitable<void> HandleShell::resize(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("shell resize req session_id is empty");
    auto size = as_payload<WindowSize>(*msg);
    auto session = co_await sessions_.find_locked(socket->id(), session_id);
    if (!session) {
        spdlog::debug("[shell] shell 会话已失效, 丢弃窗口大小变更 [{}]", session_id);
        co_return;
    }
    auto& client = session->client;
    co_await client->set_window_size(size);
}

asio::awaitable<void> HandleShell::snapshot(WsSocketPtr socket, WsMessage msg) {
    const auto& session_id = msg->session_id;
    if (session_id.empty()) throw Error("shell snapshot req session_id is empty");
    auto report = as_payload<ShellSnapshotReport>(*msg);
    auto client = sessions_.find_client(socket->id(), session_id);
    if (!client) throw Error("shell session not found: " + session_id);
    if (auto* rec = std::get_if<std::shared_ptr<ShellSessionRecord>>(&client->client)) {
        (*rec)->put_snapshot(std::move(report.text), report.cursor_row, report.cursor_col, time_util::now_millis());
    }
    co_return;
}

asio::awaitable<void> HandleShell::handle_close(WsSocketPtr socket) {
    auto clients = sessions_.take_socket_sessions(socket->id(), [](AsyncMutex&) {});
    if (!clients) co_return;
    const std::string socket_id = socket->id();
    for (auto& entry : *clients) co_await end_shell(socket_id, entry.first, std::move(entry.second));
}

VELMORA_COMPONENT(HandleShell, 200, [](AppRegistry& app) {
    return std::make_shared<HandleShell>(app.require<WsManager>(), app.require<ShellSessionHub>(),
                                         app.require<SessionRecordService>(), app.require<ShellService>());
});

}  // namespace velmora
