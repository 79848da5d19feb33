/*
 * Serves the file-manager messages of a socket: opens SFTP, FTP or local panes, browses and
 * changes entries, and runs deletes, transfers and exports. handle_msg settles what depends on
 * message order and spawns a task, where dispatch_msg picks the handler by type and run_reporting
 * turns a throw into a failure event unless the open was given up. Handlers find their side
 * through resolve_client, while State holds the locks, clients, runs and questions they share. A
 * close has two halves: prepare_cleanup cancels at once, then finish_cleanup takes the session
 * lock, waits for stopped transfers and shuts the client.
 */
#include "remote/sftp/handle_sftp.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/race.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/path_util.hpp"
#include "core/temp_root.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/web/ws/close_answer.hpp"
#include "platform/web/ws/session_queue.hpp"
#include "platform/web/ws/socket_sessions.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ftp/client_transfer_ftp.hpp"
#include "remote/sftp/client_transfer_local.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "remote/sftp/delete_plan.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "remote/sftp/transfer_engine.hpp"
#include "base/runtime.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::size_t kInnerShards = 8;
// How long a side that is shut waits for its stopped transfers to clean up:
// the peer's connections end within a second all the same.
constexpr auto kLetGo = std::chrono::milliseconds(800);

template <class V>
HandleSftp::Level<V> new_level() {
    return std::make_shared<dao::ShardedMap<V>>(kInnerShards);
}

// Looks up without creating. The level comes back as a shared pointer, so a caller can go on using
// it after another task has removed it from the outer map.
template <class V>
HandleSftp::Level<V> level_of(const dao::ShardedMap<HandleSftp::Level<V>>& outer, const std::string& key) {
    auto found = outer.get(key);
    return found ? *found : nullptr;
}

// For callers about to store something; readers use level_of, so that a mere lookup leaves no
// empty level behind.
template <class V>
HandleSftp::Level<V> level_or_new(dao::ShardedMap<HandleSftp::Level<V>>& outer, const std::string& key) {
    return outer.get_or_insert(key, [] { return new_level<V>(); });
}

// Drops the outer entry once its level is empty.
template <class V>
void drop_if_empty(dao::ShardedMap<HandleSftp::Level<V>>& outer, const std::string& key) {
    auto level = level_of(outer, key);
    if (level && level->size() == 0) outer.remove(key);
}

// The side a failing message names: a transfer's events, and so its failure,
// carry its target side's id.
std::string payload_client_transfer_id(const ReqSocketContext& msg) {
    const char* key = msg.type == 49 ? "targetClientTransferId" : "clientTransferId";
    // A payload that does not decode gives an empty id, as does a missing data object or an id
    // that is no string. This runs while a failure is being reported, and a throw from here would
    // lose that report.
    std::optional<json::Value> payload;
    try {
        payload = payload_tree(msg);
    } catch (const json::DecodeError&) {
        return {};
    }
    if (!payload || payload->is_null()) return {};
    const auto& raw = payload->raw();
    if (!raw.is_object()) return {};
    auto data = raw.find("data");
    if (data == raw.end() || !data->is_object()) return {};
    auto id = data->find(key);
    if (id == data->end() || !id->is_string()) return {};
    return id->get<std::string>();
}

// An open by socket and session: in this handle's open table and in the
// session factory, so that only its own socket can cancel it.
std::string open_key(const std::string& socket_id, const std::string& session_id) {
    return socket_session_key(socket_id, session_id);
}

// The last field, the run id, stays empty here; a finished delete builds its own RespSftpBase
// because it has one to give.
RespSftpBase base(std::string path, std::string client_transfer_id) {
    return RespSftpBase{std::move(path), std::move(client_transfer_id), std::nullopt};
}

}  // namespace

// Shared state of the handle, held by shared pointer so that transfer hooks can own it too. The
// nested maps read from the outside in: socket id, then session id, then run or request id. The
// exception is socket_id_2_remote_clients, whose inner key is the client id.
struct HandleSftp::State {
    dao::ShardedMap<WsSocketPtr> socket_refs;
    // One lock per session makes its opens and closes take turns. Its presence also tells a close
    // that an open got far enough to leave something to clean up.
    Map2<std::shared_ptr<AsyncMutex>> socket_id_2_session_locks;
    // Keyed by the client id that requests carry, not by session. The local side is not stored
    // here; resolve_client recognises it by its id.
    Map2<SessionClient> socket_id_2_remote_clients;
    // The client a session shows now. A reopen overwrites the entry and shuts the client it
    // replaces.
    Map2<std::string> socket_id_2_session_id_2_client_transfer_id;
    Map3<std::shared_ptr<CancelSession>> delete_sessions;
    Map3<std::shared_ptr<CancelSession>> transfer_sessions;
    // Conflict questions waiting for the user, by request id; resolve_conflict files an inbox here
    // and handle_transfer_answer delivers into it.
    Map3<std::shared_ptr<SftpTransferInbox>> transfer_answer_requests;
    // The cancel of each open still running, by socket and session: a close
    // that arrives before the open reached the connect stops it all the same.
    std::mutex opens_mutex;
    std::unordered_map<std::string, OpenTicket> opens;
    // Numbers the opens, so that one that ends can tell its own entry in `opens` from a later one
    // under the same key. Changed under opens_mutex.
    std::uint64_t next_gen = 1;

    // Every transfer running, with the two sides it reads and writes: the
    // close of either side or the socket's end stops it, and a side is shut
    // only once its transfers have let go of it (their temporary files
    // removed over it), or the wait for them ran out.
    struct Running {
        std::string socket_id;
        std::string source_id, target_id;
        // The sessions its message and its events came on.
        std::string request_session, side_session;
        std::shared_ptr<CancelSession> cancel;
        // Without a client this matches by socket alone; with one, the transfer matches whether
        // that client is its source or its target.
        bool of(const std::string& socket, const std::optional<std::string>& client) const {
            return socket_id == socket && (!client || source_id == *client || target_id == *client);
        }
    };
    // Guards `running` and both closing sets together, which is what lets add_running and
    // stop_running exclude each other.
    std::mutex running_mutex;
    std::unordered_map<std::string, Running> running;  // by transfer id
    // Sockets and sides being shut: a transfer that starts on one meanwhile
    // is stopped at once.
    std::unordered_set<std::string> closing_sockets, closing_clients;
    Notify running_ended;

    void add_running(const std::string& transfer_id, Running r) {
        // The closing check and the insert share one lock with stop_running. Either the stop finds
        // this entry and cancels it, or this call finds the side marked as closing; no transfer
        // slips in between.
        std::lock_guard g(running_mutex);
        if (closing_sockets.contains(r.socket_id) || closing_clients.contains(r.source_id) ||
            closing_clients.contains(r.target_id)) {
            r.cancel->cancel();
        }
        // Entered even when just cancelled: the run still has to unwind, and a close waits for it
        // until remove_running.
        running.insert_or_assign(transfer_id, std::move(r));
    }
    void remove_running(const std::string& transfer_id) {
        {
            std::lock_guard g(running_mutex);
            running.erase(transfer_id);
        }
        // The lock is released first, since the check a woken waiter makes takes it too.
        running_ended.notify_all();
    }
    // Stops the socket's transfers that use `client`, all of them without
    // one, and holds back new ones until `closed`.
    void stop_running(const std::string& socket_id, const std::optional<std::string>& client) {
        std::lock_guard g(running_mutex);
        (client ? closing_clients : closing_sockets).insert(client ? *client : socket_id);
        for (auto& [id, r] : running) {
            if (r.of(socket_id, client)) r.cancel->cancel();
        }
    }
    // Lifts the hold set by stop_running. Left out, later transfers on that socket or side would
    // be cancelled as they start. A second call for the same side changes nothing, which matters
    // because close_sftp_remote_client and the Release in finish_cleanup can both make it.
    void closed(const std::string& socket_id, const std::optional<std::string>& client) {
        std::lock_guard g(running_mutex);
        (client ? closing_clients : closing_sockets).erase(client ? *client : socket_id);
    }
    bool any_running(const std::string& socket_id, const std::optional<std::string>& client) {
        std::lock_guard g(running_mutex);
        return std::any_of(running.begin(), running.end(), [&](const auto& e) { return e.second.of(socket_id, client); });
    }
    // Stops the socket's transfers that the pane `pane` started (their
    // request or their events came on it), and no other: the local disk is
    // every local pane's side. Gives the transfers stopped.
    std::vector<std::string> stop_pane(const std::string& socket_id, const std::string& pane) {
        std::lock_guard g(running_mutex);
        // Ids are copied out because an entry may be gone by the time finish_cleanup waits for it
        // through let_go_of. Unlike stop_running, this puts no hold on later transfers.
        std::vector<std::string> stopped;
        for (auto& [id, r] : running) {
            if (r.socket_id != socket_id || (r.request_session != pane && r.side_session != pane)) continue;
            r.cancel->cancel();
            stopped.push_back(id);
        }
        return stopped;
    }
    // Until the transfers stopped by `stop_running` have ended, at most kLetGo.
    asio::awaitable<void> let_go(const std::string& socket_id, const std::optional<std::string>& client) {
        // Lives in this frame across the await, because let_go_when takes it by reference.
        const std::function<bool()> ended = [&] { return !any_running(socket_id, client); };
        co_await let_go_when(ended);
    }
    // Until the transfers `ids` have ended, at most kLetGo.
    asio::awaitable<void> let_go_of(const std::vector<std::string>& ids) {
        const std::function<bool()> ended = [&] {
            std::lock_guard g(running_mutex);
            // Ended means gone from `running`, so an id that finished earlier counts as ended and
            // an empty list is satisfied at the first check.
            return std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return running.contains(id); });
        };
        co_await let_go_when(ended);
    }
    asio::awaitable<void> let_go_when(const std::function<bool()>& ended) {
        const std::vector<CancelToken> none;
        // Fixed once before the wait. running_ended is rung for unrelated transfers too, and those
        // wake-ups must not extend the time.
        const auto deadline = std::chrono::steady_clock::now() + kLetGo;
        co_await wait_until(running_ended, ended, none, deadline);
    }
};

// The local client is made once and shared by all sockets, so its id means the local disk on each
// of them. The FTP config service may be null; open_remote_session checks for that.
HandleSftp::HandleSftp(std::shared_ptr<WsManager> ws, std::shared_ptr<SftpService> service,
                       std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs,
                       std::shared_ptr<ClientSessionFactory> factory,
                       std::shared_ptr<ConfigFtpService> ftp_configs)
    : ws_(std::move(ws)),
      service_(std::move(service)),
      devices_(std::move(devices)),
      configs_(std::move(configs)),
      factory_(std::move(factory)),
      ftp_configs_(std::move(ftp_configs)),
      client_transfer_local_(std::make_shared<ClientTransferLocal>()),
      state_(std::make_shared<State>()) {}

std::filesystem::path sftp_temp_root() { return temp_root::path(); }

std::filesystem::path sftp_edit_root_dir() { return sftp_temp_root() / "sftp-edit"; }
std::filesystem::path sftp_export_root_dir() { return sftp_temp_root() / "sftp-export"; }

asio::awaitable<void> HandleSftp::start() {
    ws_->register_handle(shared_from_this());
    // Copies left by an earlier run go; links inside are removed, not followed.
    for (auto folder : {&sftp_edit_root_dir, &sftp_export_root_dir}) {
        // The try sits inside the loop, so a throw over one folder still lets the other be
        // cleared. Entries that cannot be deleted end up in `ec` and do not keep the handle from
        // starting.
        try {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        } catch (const std::exception& e) {
            spdlog::warn("[sftp] temp folder not cleaned: {}", e.what());
        }
    }
    co_return;
}

std::string HandleSftp::local_client_transfer_id() const { return client_transfer_local_->get_id(); }

// The two flags are `local` and `ftp`, in that order.
SessionClient HandleSftp::local_session_client() const { return SessionClient{client_transfer_local_, true, false}; }

// The lookup stays within the caller's socket, so the id of a client opened on another socket is
// not found and throws. The local id is tested first, as it is in no socket's map.
SessionClient HandleSftp::resolve_client(const std::string& socket_id, const std::string& client_transfer_id) const {
    if (client_transfer_id == client_transfer_local_->get_id()) return local_session_client();
    if (auto level = level_of(state_->socket_id_2_remote_clients, socket_id)) {
        if (auto found = level->get(client_transfer_id)) return *found;
    }
    throw Error("sftp client not found: socket=" + socket_id + " client_transfer_id=" + client_transfer_id);
}

// The map is keyed by socket first, so finding a session means walking the sockets. The first
// match wins. It throws when no socket has the session open or when the socket's own entry is
// already gone.
WsSocketPtr HandleSftp::resolve_socket_by_session(const std::string& session_id) const {
    std::optional<std::string> socket_id;
    state_->socket_id_2_session_id_2_client_transfer_id.for_each([&](const std::string& key, const auto& level) {
        if (!socket_id && level && level->get(session_id)) socket_id = key;
    });
    if (!socket_id) throw Error("socket not found for session: " + session_id);
    auto socket = state_->socket_refs.get(*socket_id);
    if (!socket) throw Error("socket not found for socket_id: " + *socket_id);
    return *socket;
}

asio::awaitable<void> HandleSftp::handle_open(WsSocketPtr socket) {
    // Lets resolve_socket_by_session get from a session back to its socket.
    state_->socket_refs.put(socket->id(), socket);
    co_return;
}

asio::awaitable<void> HandleSftp::handle_close(WsSocketPtr socket) {
    co_await cleanup_sftp_socket(std::move(socket));
}

void HandleSftp::reply(const WsSocketPtr& socket, const WsMessage& msg, const RespEventSftp& ev) {
    service_->send_event(*socket, *msg, ev);
}

void HandleSftp::report_failure(const WsSocketPtr& socket, const WsMessage& msg, std::string message) {
    auto id = payload_client_transfer_id(*msg);
    reply(socket, msg, RespEventSftp{RespEventSftp::Failed{RespSftpError{std::move(message), id}}});
}

asio::awaitable<void> HandleSftp::run_reporting(WsSocketPtr socket, WsMessage msg, std::optional<OpenTicket> open) {
    std::optional<std::string> failure, log_text;
    // Copied before dispatch_msg takes the ticket. Copies of a token share one cancel, so this one
    // still shows a close that cancels the copy kept in `opens`.
    const std::optional<CancelToken> open_cancel = open ? std::optional(open->token) : std::nullopt;
    bool given_up = false;
    try {
        co_await dispatch_msg(socket, msg, std::move(open));
    } catch (const std::exception& e) {
        failure = detailed(e);
        log_text = loggable(e);
        // An open its close or its socket's end gave up is no fault; one
        // that failed on its own cancels its ticket too as it cleans up.
        given_up = open_cancel && open_cancel->is_cancelled() &&
                   (is_cancelled(e) || std::string_view(e.what()) == kSshOpenCancelled);
    }
    if (!failure) co_return;
    log_session_job_failure(std::string(name()), *log_text, given_up);
    // Its close answered for it: nothing more on the session.
    if (!given_up) report_failure(socket, msg, std::move(*failure));
}

asio::awaitable<void> HandleSftp::handle_msg(WsSocketPtr socket, WsMessage msg) {
    // What must keep message order happens here; the operation itself runs
    // on a task of its own.
    if (msg->type == 41 && !msg->session_id.empty()) {
        // The close sees the session as it is at its turn, so an open that
        // fails meanwhile cannot take its reply away.
        auto ticket = prepare_cleanup(socket->id(), msg->session_id);
        // The lambda captures nothing and takes its values as parameters. Parameters are kept in
        // the coroutine's frame, while captures would go with the temporary lambda once this
        // statement ends, before the task has finished.
        TaskGroup::global().spawn([](std::shared_ptr<HandleSftp> self, WsSocketPtr socket, WsMessage msg,
                                     CleanupTicket ticket) -> asio::awaitable<void> {
            auto socket_id = socket->id();
            auto op = self->finish_cleanup(socket, socket_id, msg, true, std::move(ticket));
            // failure_of hands a throw back as a value, and that value is dropped: a close is
            // answered with Closed, not with a failure event.
            co_await failure_of(std::move(op));
        }(shared_from_this(), socket, msg, std::move(ticket)));
        co_return;
    }
    // Stored before the task is spawned, so that a close handled next finds a token to cancel even
    // if the open has not yet run a line. An open without a session id gets no ticket, and
    // handle_open_session refuses it.
    std::optional<OpenTicket> open;
    if (msg->type == 40 && !msg->session_id.empty()) {
        std::lock_guard g(state_->opens_mutex);
        // A later open of the same session replaces the earlier one's entry;
        // the earlier open keeps its own ticket.
        open = OpenTicket{state_->next_gen++, CancelToken()};
        state_->opens.insert_or_assign(open_key(socket->id(), msg->session_id), *open);
    }
    auto self = shared_from_this();
    TaskGroup::global().spawn([](std::shared_ptr<HandleSftp> self, WsSocketPtr socket, WsMessage msg,
                                 std::optional<OpenTicket> open) -> asio::awaitable<void> {
        co_await self->run_reporting(std::move(socket), std::move(msg), std::move(open));
    }(self, socket, msg, open));
    co_return;
}

asio::awaitable<void> HandleSftp::dispatch_msg(WsSocketPtr socket, WsMessage msg, std::optional<OpenTicket> open) {
    switch (msg->type) {
        case 40: {
            // Named first: brace-made temporaries inside an await are not safe with this compiler.
            OpenTicket ticket = open ? *open : OpenTicket{};
            co_await handle_open_session(socket, msg, ticket);
            break;
        }
        case 41: {
            // handle_msg takes the closes that name a session, so from there only one with an
            // empty id arrives here, to be refused and reported.
            if (msg->session_id.empty()) throw Error("sftp close req session_id is empty");
            co_await cleanup_sftp_client(socket, socket->id(), msg, true);
            break;
        }
        case 42: co_await handle_home_dir(socket, msg); break;
        case 43: co_await handle_list_dir(socket, msg); break;
        case 44: co_await handle_stat(socket, msg); break;
        case 45: co_await handle_rename(socket, msg); break;
        case 46: co_await handle_chmod(socket, msg); break;
        case 47: co_await handle_create(socket, msg); break;
        case 50: co_await handle_stat_properties(socket, msg); break;
        case 51: co_await handle_transfer_answer(socket, msg); break;
        // The flag picks the table to search: true for transfers, false for deletes.
        case 54: co_await handle_cancel(socket, msg, true); break;
        case 55: co_await handle_cancel(socket, msg, false); break;
        case 48: co_await handle_delete(socket, msg); break;
        case 49: co_await handle_transfer(socket, msg); break;
        case 53: co_await handle_export_to_temp(socket, msg); break;
        case 52: co_await handle_file_open(socket, msg); break;
        default: throw Error("invalid sftp event type: " + std::to_string(msg->type));
    }
}

// ---------------------------------------------------------------------------
// Opening and closing sessions

asio::awaitable<void> HandleSftp::handle_open_session(WsSocketPtr socket, WsMessage msg, OpenTicket open) {
    // The entry of this open goes with it, unless a later open replaced it.
    struct Forget {
        State* state;
        std::string key;
        std::uint64_t gen;
        ~Forget() {
            std::lock_guard g(state->opens_mutex);
            // Compares generations, not just keys. If open 5 was replaced by open 6 of the same
            // session, the end of 5 finds 6 stored here and leaves it, so a close can still cancel
            // 6. Being a destructor, this also runs when the open throws.
            if (auto it = state->opens.find(key); it != state->opens.end() && it->second.gen == gen) {
                state->opens.erase(it);
            }
        }
    } forget{state_.get(), open_key(socket->id(), msg->session_id), open.gen};
    const std::string session_id = msg->session_id;
    if (session_id.empty()) throw Error("sftp open req session_id is empty");
    spdlog::info("[sftp] open sftp session_id: {}", session_id);
    auto req = as_payload<SftpOpen>(*msg);
    if (req.device_id.empty()) throw Error("sftp open req device_id is empty");
    // This id selects the local disk: no device lookup and no connection, only the session's
    // bookkeeping.
    if (req.device_id == "000000") {
        co_await open_local_session(socket, session_id, open);
        reply(socket, msg, RespEventSftp{RespEventSftp::Opened{base("", local_client_transfer_id())}});
        co_return;
    }
    // Protocol 7 selects FTP; other values open SFTP over SSH.
    co_await open_remote_session(socket, msg, req.device_id, std::move(open), req.protocol == 7);
}

// Registers the client under its session first and connects second, so that a close or a socket
// drop finds it while the connect is still running. Success is answered from here. On failure or a
// given-up open, the registration is undone by cleanup_sftp_client and the error is thrown for
// run_reporting.
asio::awaitable<void> HandleSftp::open_remote_session(WsSocketPtr socket, WsMessage msg, std::string device_id,
                                                      OpenTicket open, bool ftp) {
    CancelToken cancelled = open.token;
    const std::string socket_id = socket->id();
    const std::string session_id = msg->session_id;
    // Tasks of the same session get the same lock. It is held through the connect, so a second
    // open waits here and does not replace a client that is still connecting.
    auto lock = level_or_new<std::shared_ptr<AsyncMutex>>(state_->socket_id_2_session_locks, socket_id)
                    ->get_or_insert(session_id, [] { return std::make_shared<AsyncMutex>(); });
    auto guard = co_await lock->lock();

    auto device = co_await devices_->find_by_id(device_id);
    if (!device) throw Error("device not found for device_id: " + device_id);
    std::shared_ptr<SshContext> context;
    std::shared_ptr<FtpContext> ftp_context;
    std::shared_ptr<ClientTransfer> client;
    // For FTP both pointers refer to the same object. The typed one is needed for open_ftp, and it
    // later tells which error stands for a cancelled open.
    std::shared_ptr<ClientTransferFtp> ftp_client;
    if (ftp) {
        // A handle built without an FTP config service reports a missing config and does not call
        // through null.
        auto config = ftp_configs_ ? ftp_configs_->get_by_device_id(device_id) : std::nullopt;
        if (!config) throw Error("ftp open config_ftp not found for device_id=" + device_id);
        ftp_context = std::make_shared<FtpContext>(FtpContext{Shared(*config), WindowSize{}, *device});
        ftp_client = std::make_shared<ClientTransferFtp>();
        client = ftp_client;
    } else {
        auto config = configs_->get_by_device_id(device_id);
        if (!config) throw Error("sftp open config_ssh not found for device_id=" + device_id);
        context = std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});
        // The client gets the same key that cancel_connect is called with, which is how a close
        // reaches this connect through the factory.
        client = std::make_shared<ClientTransferSftp>(open_key(socket_id, session_id), factory_);
    }
    const std::string client_transfer_id = client->get_id();
    SessionClient side{client, false, ftp};
    co_await store_remote_client(socket_id, session_id, client_transfer_id, side);

    // The callback holds its own references and not `this`, so it stays valid for as long as the
    // client keeps it.
    auto service = service_;
    // Once its close came, the close answers for the session: the client says nothing more.
    auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
        [service, socket, msg, client_transfer_id, cancelled](RespEventSftp ev) -> asio::awaitable<void> {
            if (cancelled.is_cancelled()) co_return;
            service->send_event(*socket, *msg, inject_client_transfer_id(std::move(ev), client_transfer_id));
            co_return;
        });

    // A close that came before the connect registered itself is repeated
    // until the open has ended.
    CancelToken open_done;
    auto factory = factory_;
    TaskGroup::global().spawn([](CancelToken cancelled, CancelToken done, std::shared_ptr<ClientSessionFactory> factory,
                                 std::string key) -> asio::awaitable<void> {
        using namespace velmora::race_ops;
        co_await (cancelled.wait() || done.wait());
        auto ex = co_await asio::this_coro::executor;
        // When the open ended first, the loop body does not run and nothing is cancelled. After a
        // cancel, an open that needs about 50 ms more to end gets calls at roughly 0, 20 and 40
        // ms; `done` also cuts the last pause short.
        while (!done.is_cancelled()) {
            factory->cancel_connect(key);
            asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await (t.async_wait(asio::use_awaitable) || done.wait());
        }
    }(cancelled, open_done, factory, open_key(socket_id, session_id)));

    // The error is kept and dealt with after the try, because the cleanup has to be awaited and
    // co_await is not allowed inside a catch handler.
    std::optional<Error> failure;
    try {
        // Catches a close that came while this waited for the lock or the device lookup, so that
        // no connection is begun for it. run_reporting accepts either error as a given-up open.
        if (cancelled.is_cancelled()) throw ftp_client ? velmora::cancelled() : Error(kSshOpenCancelled);
        if (ftp_client) {
            // FTP is handed the token itself. The SSH open below takes none and is stopped through
            // cancel_connect.
            co_await ftp_client->open_ftp(ftp_context, events, cancelled);
        } else {
            co_await client->open(context, events);
        }
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure.emplace(e.what());
    }
    // Success and failure both pass here. Without it the task above would go on waiting, or after
    // a cancel go on calling cancel_connect.
    open_done.cancel();
    // Answered before the lock goes, so that a close waiting for it answers after.
    if (!failure && !cancelled.is_cancelled()) {
        reply(socket, msg, RespEventSftp{RespEventSftp::Opened{base("", client_transfer_id)}});
        co_return;
    }
    // cleanup_sftp_client takes the same session lock, so keeping it would make this coroutine
    // wait for itself.
    guard.unlock();
    // An open its close gave up, opened or not, is the close's to answer.
    const bool given_up = cancelled.is_cancelled();
    // `given_up` has to be read before this call: the cleanup cancels this open's own token
    // through `opens`, and afterwards an ordinary failure would look given up as well. The false
    // keeps the cleanup from sending Closed, since the open is answered by the throw below or by
    // the close that gave it up.
    co_await cleanup_sftp_client(socket, socket_id, msg, false);
    if (given_up) throw ftp_client ? velmora::cancelled() : Error(kSshOpenCancelled);
    // `failure` is set at this point: a clean success returned above, and an open cancelled
    // without an error threw on the line before.
    throw *failure;
}

asio::awaitable<void> HandleSftp::open_local_session(WsSocketPtr socket, std::string session_id, OpenTicket open) {
    // Kept as a remote pane's session is, so that its close finds the
    // transfers it shows and is answered.
    const std::string socket_id = socket->id();
    const std::string local_id = local_client_transfer_id();
    auto lock = level_or_new<std::shared_ptr<AsyncMutex>>(state_->socket_id_2_session_locks, socket_id)
                    ->get_or_insert(session_id, [] { return std::make_shared<AsyncMutex>(); });
    auto guard = co_await lock->lock();
    auto ids = level_or_new<std::string>(state_->socket_id_2_session_id_2_client_transfer_id, socket_id);
    auto previous = ids->put(session_id, local_id);
    // A session that switches from a remote device to the local disk shuts its old client here,
    // under the lock and before the open is answered.
    if (previous && *previous != local_id) co_await close_sftp_remote_client(socket_id, session_id, *previous);
    // Released because the cleanup below takes the same lock again.
    guard.unlock();
    // A close that came before the entry was stored found nothing to end.
    if (open.token.is_cancelled()) {
        // finish_cleanup reads the session id from a message, so one is made up for it. No Closed
        // is sent for it, and run_reporting keeps the cancelled throw quiet because the token is
        // cancelled.
        auto close = std::make_shared<ReqSocketContext>(ReqSocketContext{41, session_id, std::nullopt});
        co_await cleanup_sftp_client(socket, socket_id, close, false);
        throw cancelled();
    }
}

asio::awaitable<void> HandleSftp::store_remote_client(const std::string& socket_id, const std::string& session_id,
                                                      const std::string& client_transfer_id, SessionClient client) {
    auto clients = level_or_new<SessionClient>(state_->socket_id_2_remote_clients, socket_id);
    auto ids = level_or_new<std::string>(state_->socket_id_2_session_id_2_client_transfer_id, socket_id);
    // Runs under the session lock held by open_remote_session. `put` hands back the entry it
    // replaced, which is how a reopen learns of the client it has to shut.
    auto previous = ids->put(session_id, client_transfer_id);
    if (previous && *previous != client_transfer_id) {
        co_await close_sftp_remote_client(socket_id, session_id, *previous);
    }
    // The level is looked up anew: shutting the previous client may have emptied it and dropped it
    // from the outer map, and a client put into a dropped level would not be found by
    // resolve_client.
    level_or_new<SessionClient>(state_->socket_id_2_remote_clients, socket_id)->put(client_transfer_id, std::move(client));
}

asio::awaitable<void> HandleSftp::close_sftp_remote_client(const std::string& socket_id, const std::string& session_id,
                                                           const std::string& client_transfer_id) {
    auto level = level_of(state_->socket_id_2_remote_clients, socket_id);
    if (!level) co_return;
    auto client = level->get(client_transfer_id);
    // The local side, or a client already shut, ends here, so a second close of the same id does
    // nothing.
    if (!client) co_return;
    const std::optional<std::string> side = client_transfer_id;
    // The order matters. The hold goes up first, so a transfer that starts meanwhile is cancelled.
    // The client stays open during the wait, so stopped transfers can still clean up over it. The
    // hold comes off only after the client has left the map, when resolve_client no longer finds
    // it.
    state_->stop_running(socket_id, side);
    co_await state_->let_go(socket_id, side);
    auto op = client->client->close();
    // A failed close is logged and nothing more: the entry still has to go, or the session would
    // keep a dead client.
    if (auto f = co_await failure_of(std::move(op))) {
        spdlog::warn("[sftp] Warning: failed to close sftp client session {}: {}", session_id, *f);
    }
    level->remove(client_transfer_id);
    drop_if_empty(state_->socket_id_2_remote_clients, socket_id);
    state_->closed(socket_id, side);
}

std::optional<std::string> HandleSftp::lookup_sftp_client_transfer_id(const std::string& socket_id,
                                                                      const std::string& session_id) const {
    auto level = level_of(state_->socket_id_2_session_id_2_client_transfer_id, socket_id);
    if (!level) return std::nullopt;
    return level->get(session_id);
}

// Signals everything the session has in progress and waits for none of it: deletes, transfers,
// conflict questions, a running open and edit sessions. Being synchronous, it takes effect within
// prepare_cleanup, before the close first waits.
void HandleSftp::cancel_sftp_client_pending(const std::string& socket_id, const std::string& session_id) {
    for (auto* tasks : {&state_->transfer_sessions, &state_->delete_sessions}) {
        if (auto level = level_of(*tasks, socket_id)) {
            // Takes the session's whole level out of the map and cancels its runs through it. A
            // run that later goes to remove its own entry finds no level and skips that step.
            if (auto runs = level->remove(session_id)) {
                (*runs)->for_each([](const std::string&, const auto& c) { c->cancel(); });
            }
            drop_if_empty(*tasks, socket_id);
        }
    }
    if (auto level = level_of(state_->transfer_answer_requests, socket_id)) {
        // 0xFF lies outside the answers 0 to 3 that a user can give, so resolve_conflict ends the
        // run as cancelled when it gets it.
        if (auto questions = level->remove(session_id)) {
            // Wakes the waiting questions; they see their run cancelled.
            (*questions)->for_each([](const std::string& id, const auto& inbox) { inbox->deliver({id, 0xFF}); });
        }
        drop_if_empty(state_->transfer_answer_requests, socket_id);
    }
    {
        std::lock_guard g(state_->opens_mutex);
        if (auto it = state_->opens.find(open_key(socket_id, session_id)); it != state_->opens.end()) {
            // Only cancelled here; the entry is left for the open's own Forget to erase.
            it->second.token.cancel();
        }
    }
    factory_->cancel_connect(open_key(socket_id, session_id));
    close_file_edit_sessions(socket_id, session_id);
}

// The half of a close that must not wait. It records in the ticket what the session has now, its
// client, its lock and the transfers it stopped, so that finish_cleanup works from that and not
// from what a later open stores.
HandleSftp::CleanupTicket HandleSftp::prepare_cleanup(const std::string& socket_id, const std::string& session_id) {
    CleanupTicket t;
    t.client_transfer_id = lookup_sftp_client_transfer_id(socket_id, session_id);
    // The lock is taken before the cancel: a cancelled open cleans up at once
    // and would otherwise take the entry away first.
    if (auto locks = level_of(state_->socket_id_2_session_locks, socket_id)) {
        if (auto lock = locks->get(session_id)) t.lock = *lock;
    }
    cancel_sftp_client_pending(socket_id, session_id);
    // The transfers the pane started stop now; a remote pane's side goes
    // with it, so those through that side stop too, whichever pane started them.
    t.local = t.client_transfer_id == local_client_transfer_id();
    t.stopped = state_->stop_pane(socket_id, session_id);
    // The local side gets no hold: its id is shared by all local panes, and holding it would
    // cancel the transfers of panes that stay open.
    if (t.client_transfer_id && !t.local) state_->stop_running(socket_id, t.client_transfer_id);
    return t;
}

// Both halves in one go, for callers with no message order to keep, such as a failed open or a
// dropped socket.
asio::awaitable<void> HandleSftp::cleanup_sftp_client(WsSocketPtr socket, std::string socket_id, WsMessage msg,
                                                      bool reply_close) {
    auto ticket = prepare_cleanup(socket_id, msg->session_id);
    co_await finish_cleanup(std::move(socket), std::move(socket_id), std::move(msg), reply_close, std::move(ticket));
}

// The half of a close that waits. It takes the session lock, lets the stopped transfers end, shuts
// a remote client and removes the mapping and the lock entry, in that order, and answers last.
asio::awaitable<void> HandleSftp::finish_cleanup(WsSocketPtr socket, std::string socket_id, WsMessage msg,
                                                 bool reply_close, CleanupTicket ticket) {
    // The side's hold on new transfers ends with its cleanup, whatever it found.
    struct Release {
        // References into the coroutine's parameters, which outlive its locals, so the destructor
        // can still read them.
        State& state;
        const std::string& socket_id;
        const std::optional<std::string>& client;
        bool local;
        ~Release() {
            // Also runs on the early return without a lock and when an await throws, so the hold
            // set by prepare_cleanup does not outlast this call.
            if (client && !local) state.closed(socket_id, client);
        }
    } release{*state_, socket_id, ticket.client_transfer_id, ticket.local};
    const auto& client_transfer_id = ticket.client_transfer_id;
    // Every close is answered once, of a session open or not.
    const RespEventSftp closed{RespEventSftp::Closed{base("", client_transfer_id.value_or(""))}};
    const CloseAnswer close_answer(ws_, socket, closed.code(), msg->session_id, closed.payload_text());
    auto answer = [&] {
        if (reply_close) close_answer.send();
    };
    // An open makes its lock before it stores a client or a mapping, so without a lock there is
    // nothing to take away. The close is answered all the same.
    if (!ticket.lock) {
        answer();
        co_return;
    }
    const std::string session_id = msg->session_id;
    // An open that was just cancelled keeps the lock until it has unwound, so the removal below
    // does not run in the middle of it.
    auto guard = co_await ticket.lock->lock();
    // Each stopped transfer has answered before the close is.
    co_await state_->let_go_of(ticket.stopped);
    // The local client is shared between panes and sockets and stays open; for a local pane only
    // the bookkeeping below is undone.
    if (client_transfer_id && !ticket.local) {
        co_await close_sftp_remote_client(socket_id, session_id, *client_transfer_id);
    }
    if (auto ids = level_of(state_->socket_id_2_session_id_2_client_transfer_id, socket_id)) {
        // Only the mapping this cleanup saw: a later open's stays.
        if (auto now = ids->get(session_id); now && now == client_transfer_id) ids->remove(session_id);
        drop_if_empty(state_->socket_id_2_session_id_2_client_transfer_id, socket_id);
    }
    if (auto locks = level_of(state_->socket_id_2_session_locks, socket_id)) {
        // Compares lock pointers, so a lock made by a later open stays in place. The mutex held by
        // `guard` stays alive through ticket.lock after its entry is gone.
        if (auto now = locks->get(session_id); now && *now == ticket.lock) locks->remove(session_id);
        drop_if_empty(state_->socket_id_2_session_locks, socket_id);
    }
    answer();
}

asio::awaitable<void> HandleSftp::cleanup_sftp_socket(WsSocketPtr socket) {
    const std::string socket_id = socket->id();
    // Left empty on purpose: for stop_running, let_go and closed this means the whole socket. The
    // socket counts as closing until the last line, so a transfer that starts meanwhile is
    // cancelled.
    const std::optional<std::string> every_side;
    state_->stop_running(socket_id, every_side);
    std::vector<std::string> sessions;
    // The lock table serves as the list of sessions, since an open makes its lock first and so
    // shows up here while still connecting. The ids are copied out because the cleanups below
    // remove entries from this map.
    if (auto locks = level_of(state_->socket_id_2_session_locks, socket_id)) {
        locks->for_each([&](const std::string& session, const auto&) { sessions.push_back(session); });
    }
    // Opens that have not reached their lock yet are cancelled too.
    {
        std::lock_guard g(state_->opens_mutex);
        for (auto& [key, open] : state_->opens) {
            // The map holds the opens of all sockets. The prefix test picks out this socket's, so
            // it relies on open_key putting the socket part before the session part.
            if (key.starts_with(open_key(socket_id, ""))) {
                open.token.cancel();
                factory_->cancel_connect(key);
            }
        }
    }
    // A drop has no one to answer.
    for (const auto& session : sessions) {
        auto close = std::make_shared<ReqSocketContext>(ReqSocketContext{41, session, std::nullopt});
        // One session after the other, but the transfers were all stopped at the top and wind down
        // side by side meanwhile.
        co_await cleanup_sftp_client(socket, socket_id, close, false);
    }
    // Without a session id this takes the edit sessions that the cleanups above have not already
    // closed.
    close_file_edit_sessions(socket_id, std::nullopt);
    // Transfers between local folders have no side to shut; they end too.
    co_await state_->let_go(socket_id, every_side);
    // The socket's entry goes once its sessions are cleaned up.
    state_->socket_refs.remove(socket_id);
    state_->closed(socket_id, every_side);
}

// ---------------------------------------------------------------------------
// Browsing and single-entry operations

asio::awaitable<void> HandleSftp::handle_home_dir(WsSocketPtr socket, WsMessage msg) {
    // The handlers of this section mostly do not catch: a throw from decoding, from resolve_client
    // or from the side reaches run_reporting, which sends the failure event.
    auto req = as_payload<SftpClientRef>(*msg);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    auto home = co_await side->home_dir();
    reply(socket, msg, RespEventSftp{RespEventSftp::HomeDir{base(std::move(home), req.client_transfer_id)}});
}

asio::awaitable<void> HandleSftp::handle_list_dir(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpPathData>(*msg);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    // The path the answer will name: the requested one, or the resolved target once the retry has
    // worked. The parent is worked out from it, so `..` leads up from the real folder and not from
    // the link.
    std::string listed = req.path;
    std::vector<FileEntry> entries;
    // Holds the error still to be reported. It is cleared when the retry works, so its being set
    // decides both whether to retry and how to answer.
    std::optional<Error> first;
    try {
        entries = co_await side->list_dir(req.path);
    } catch (const std::exception& e) {
        first.emplace(detailed(e));
    }
    if (first) {
        // The path may be a link to a folder, or need resolving.
        std::optional<std::string> target;
        try {
            auto link = co_await side->read_link(req.path);
            // A relative link counts from the folder that holds it: for /data/cur that reads `v2`,
            // the base is /data. A path without a parent uses the root.
            auto folder = side->parent_path(req.path).value_or("/");
            target = path_util::resolve_link_target_path(folder, link);
        } catch (const std::exception&) {
        }
        // Tried only when reading the path as a link gave no target. If this fails too, there is
        // no retry and the first error stands.
        if (!target) {
            try {
                target = co_await side->realpath(req.path);
            } catch (const std::exception&) {
            }
        }
        if (target) {
            try {
                entries = co_await side->list_dir(*target);
                listed = *target;
                first.reset();
            } catch (const std::exception& e) {
                // The retry's error takes the place of the first one, so the client hears why the
                // resolved folder could not be listed.
                first.emplace(detailed(e));
            }
        }
    }
    if (first) {
        spdlog::warn("[sftp] list_dir 失败 path={} error={}", req.path, first->loggable());
        // Answered from here and not thrown, so it does not also go through run_reporting, which
        // would log and answer it a second time.
        reply(socket, msg,
                       RespEventSftp{RespEventSftp::Failed{RespSftpError{first->detailed(), req.client_transfer_id}}});
        co_return;
    }
    auto parent = side->parent_path(listed);
    RespSftpEntries out;
    out.client_transfer_id = req.client_transfer_id;
    out.has_parent = parent.has_value();
    out.parent_path = parent;
    out.entries.reserve(entries.size() + 1);
    // `..` is sent as an ordinary entry at the head of the list, with a kind of its own. A path
    // without a parent gets none, so the room reserved for one more entry may stay unused.
    if (parent) {
        FileEntry up;
        up.name = "..";
        up.path = *parent;
        up.kind = FileKind::Parent;
        out.entries.push_back(std::move(up));
    }
    for (auto& e : entries) out.entries.push_back(std::move(e));
    reply(socket, msg, RespEventSftp{RespEventSftp::Listed{base(listed, req.client_transfer_id)}});
    reply(socket, msg, RespEventSftp{RespEventSftp::Entries{std::move(out)}});
}

asio::awaitable<void> HandleSftp::handle_stat(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpStatData>(*msg);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    auto entry = co_await side->stat(req.path, req.kind);
    reply(socket, msg, RespEventSftp{RespEventSftp::Entry{RespSftpEntry{std::move(entry), req.client_transfer_id}}});
}

asio::awaitable<void> HandleSftp::handle_stat_properties(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpStatData>(*msg);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    auto props = co_await side->stat_properties(req.path, req.kind);
    reply(socket, msg, RespEventSftp{RespEventSftp::StatProperties{
                                    RespSftpStatProperties{req.client_transfer_id, std::move(props)}}});
}

asio::awaitable<void> HandleSftp::handle_rename(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpRenameData>(*msg);
    // Both names are checked before they are joined to the folder: a name such as `../x` would
    // take the path outside req.path.
    check_entry_name("sftp rename", req.from_name);
    check_entry_name("sftp rename", req.to_name);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    co_await side->rename(path_util::join_frontend_path(req.path, req.from_name),
                          path_util::join_frontend_path(req.path, req.to_name));
    reply(socket, msg, RespEventSftp{RespEventSftp::Renamed{base(req.path, req.client_transfer_id)}});
}

asio::awaitable<void> HandleSftp::handle_chmod(WsSocketPtr socket, WsMessage msg) {
    // The highest mode accepted is octal 07777, or 4095: the nine rwx bits plus setuid, setgid and
    // sticky. 4096 is refused before a side is even looked up.
    auto req = as_payload<SftpChmodData>(*msg);
    // Bits above the permission bits are refused, never masked away.
    if (req.mode > 07777) throw Error("invalid mode: " + std::to_string(req.mode));
    // The names are all checked before the side changes one, so a single bad name leaves the modes
    // as they were.
    for (const auto& n : req.names) check_entry_name("sftp chmod", n);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    std::vector<std::string> paths;
    paths.reserve(req.names.size());
    for (const auto& n : req.names) paths.push_back(path_util::join_frontend_path(req.path, n));
    co_await side->chmod(std::move(paths), req.mode);
    reply(socket, msg, RespEventSftp{RespEventSftp::Chmodded{base(req.path, req.client_transfer_id)}});
}

asio::awaitable<void> HandleSftp::handle_create(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpCreateData>(*msg);
    check_relative_name("sftp create", req.name);
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    co_await side->create(path_util::join_frontend_path(req.path, req.name), req.kind, req.link_target);
    reply(socket, msg, RespEventSftp{RespEventSftp::Created{base(req.path, req.client_transfer_id)}});
}

// ---------------------------------------------------------------------------
// Deletes: the whole tree is planned first (contents before their folder),
// then the side removes it entry by entry.

namespace {

// Drops the event once the delete was cancelled.
void reply_if_active(const SftpService& service, const WsSocketPtr& socket, const WsMessage& msg,
                     const RespEventSftp& ev, const CancelSession& cancel) {
    if (!cancel.is_cancelled()) service.send_event(*socket, *msg, ev);
}

}  // namespace

asio::awaitable<void> HandleSftp::handle_delete(WsSocketPtr socket, WsMessage msg) {
    // Reaches the client in the first progress event and comes back in a cancel, where
    // handle_cancel looks it up.
    const std::string resp_id = id_factory::uuid();
    const std::string socket_id = socket->id();
    const std::string session_id = msg->session_id;
    auto req = as_payload<SftpDeleteData>(*msg);
    spdlog::info("[sftp] sftp delete session_id: {}, path: {}, names: {}", session_id, req.path, req.names.size());
    auto cancel = CancelSession::create();
    // Filed before the first event carries resp_id out, so a quick cancel finds the run.
    level_or_new<Level<std::shared_ptr<CancelSession>>>(state_->delete_sessions, socket_id)
        ->get_or_insert(session_id, [] { return new_level<std::shared_ptr<CancelSession>>(); })
        ->put(resp_id, cancel);
    std::optional<Error> failure;
    bool was_cancelled = false;
    try {
        co_await do_execute_delete(socket, msg, req, resp_id, cancel);
    } catch (const Error& e) {
        was_cancelled = is_cancelled(e);
        failure = e;
    } catch (const std::exception& e) {
        failure.emplace(e.what());
    }
    // Success, failure and cancel all pass here. A close may already have taken the session's
    // level away, and then there is nothing left to remove.
    if (auto sessions = level_of(state_->delete_sessions, socket_id)) {
        if (auto runs = sessions->get(session_id)) (*runs)->remove(resp_id);
    }
    // A cancelled delete ends quietly: reply_if_active has held back its events since the cancel,
    // and no failure is thrown. Other errors go on to run_reporting.
    if (was_cancelled) {
        spdlog::info("[sftp] 用户取消了 resp_id:[{}] 删除.", resp_id);
        co_return;
    }
    if (failure) throw *failure;
}

asio::awaitable<void> HandleSftp::do_execute_delete(WsSocketPtr socket, WsMessage msg, SftpDeleteData req,
                                                    std::string resp_id, std::shared_ptr<CancelSession> cancel) {
    auto side = resolve_client(socket->id(), req.client_transfer_id);
    RespSftpDeleteProgress first;
    first.resp_id = resp_id;
    first.client_transfer_id = req.client_transfer_id;
    // Sent before the planning, which may take long on a deep tree, so that the client has the
    // run's id and can cancel it by then.
    reply_if_active(*service_, socket, msg, RespEventSftp{RespEventSftp::DeleteProgress{first}}, *cancel);
    auto plan = co_await prepare_delete_plan(socket, msg, side, req, cancel);
    auto service = service_;
    auto progress = std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
        [service, socket, msg, cancel, resp_id, id = req.client_transfer_id](RespSftpDeleteProgress p)
            -> asio::awaitable<void> {
            // The side reports its progress without knowing the run or the pane, so both ids are
            // stamped on here.
            p.resp_id = resp_id;
            p.client_transfer_id = id;
            reply_if_active(*service, socket, msg, RespEventSftp{RespEventSftp::DeleteProgress{std::move(p)}}, *cancel);
            co_return;
        });
    co_await side->remove(std::move(plan), cancel->notify(), progress);
    RespSftpBase done{req.path, req.client_transfer_id, resp_id};
    // A cancel that lands after the last entry was removed still holds this event back, because
    // the check is made at the moment of sending.
    reply_if_active(*service_, socket, msg, RespEventSftp{RespEventSftp::Deleted{std::move(done)}}, *cancel);
}

asio::awaitable<std::vector<PlannedDelete>> HandleSftp::prepare_delete_plan(WsSocketPtr socket, WsMessage msg,
                                                                           SessionClient side, SftpDeleteData req,
                                                                           std::shared_ptr<CancelSession> cancel) {
    // The leading 0 marks the count as still running; the event after planning carries 1 there,
    // with the total.
    RespSftpDeleteCount counting{0, 0, req.client_transfer_id};
    reply_if_active(*service_, socket, msg, RespEventSftp{RespEventSftp::DeleteCount{counting}}, *cancel);
    std::optional<CancelNotify> notify = cancel->notify();
    auto find_roots = resolve_delete_roots(side, req.path, req.names, notify);
    auto roots = co_await std::move(find_roots);
    auto collect = collect_delete_plan(side, std::move(roots), notify);
    auto plan = co_await std::move(collect);
    // Folders count as well as files: one folder holding two files gives a total of 3.
    RespSftpDeleteCount counted{1, static_cast<std::uint32_t>(plan.size()), req.client_transfer_id};
    reply_if_active(*service_, socket, msg, RespEventSftp{RespEventSftp::DeleteCount{counted}}, *cancel);
    co_return plan;
}

// ---------------------------------------------------------------------------
// Transfers and exports

asio::awaitable<void> HandleSftp::do_execute_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data,
                                                      std::optional<bool> force_overwrite) {
    // An empty function: the caller learns of a failure from the throw alone. The edit upload loop
    // uses this form and reports failures itself.
    const std::function<void(const Error&)> unanswered;
    co_await do_execute_transfer(std::move(socket), std::move(msg), std::move(data), force_overwrite, unanswered);
}

// Registers the run, resolves both sides, copies through execute_transfer_core, then undoes the
// registration and throws what went wrong. `answer` may be empty; if set, it is called on failure
// while the run still counts as running.
asio::awaitable<void> HandleSftp::do_execute_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data,
                                                      std::optional<bool> force_overwrite,
                                                      std::function<void(const Error&)> answer) {
    const std::string transfer_id = id_factory::uuid();
    const std::string socket_id = socket->id();
    // Runs and questions are filed under this session, not the one the request came on, so a
    // cancel or an answer has to arrive on it to find them.
    const std::string side_session = data.side_session_id;
    auto cancel = CancelSession::create();
    level_or_new<Level<std::shared_ptr<CancelSession>>>(state_->transfer_sessions, socket_id)
        ->get_or_insert(side_session, [] { return new_level<std::shared_ptr<CancelSession>>(); })
        ->put(transfer_id, cancel);
    // Registered before the sides are looked up: from here on, a close of either side stops this
    // run and waits for it.
    state_->add_running(transfer_id, State::Running{socket_id, data.source_client_transfer_id,
                                                    data.target_client_transfer_id, msg->session_id, side_session,
                                                    cancel});
    // A socket that went before the run registered takes it along.
    if (!socket->connected()) cancel->cancel();
    std::optional<Error> failure;
    // The lookups are inside the try, so an unknown side still gets to the removal of the entries
    // made above.
    try {
        // These copies share ownership of the clients, so both stay alive for the run even if a
        // close has removed one from the map after waiting kLetGo.
        auto source = resolve_client(socket_id, data.source_client_transfer_id);
        auto target = resolve_client(socket_id, data.target_client_transfer_id);
        // One control connection cannot carry a download and an upload at once.
        if (source.ftp && source.client == target.client) {
            // Client pointers are compared, so two panes on one FTP server, each with its own
            // client, are not refused.
            throw Error("ftp transfer within one session is not supported");
        }
        // Events go to the pane named as the transfer's side session, or to the requesting one
        // when none is named.
        const std::string reply_session = side_session.empty() ? msg->session_id : side_session;
        auto service = service_;
        auto state = state_;
        TransferCoreHooks hooks;
        hooks.on_event = [service, socket, reply_session, cancel](RespEventSftp ev) -> asio::awaitable<void> {
            if (!cancel->is_cancelled()) service->send_event(*socket, reply_session, ev);
            co_return;
        };
        // Asks the user what to do about one path and suspends the transfer until an answer, a
        // timeout or a cancel. It returns a code from 0 to 3 and throws in the other cases.
        hooks.resolve_conflict = [service, state, socket, socket_id, side_session, reply_session, cancel,
                                  target_id = data.target_client_transfer_id](std::string path)
            -> asio::awaitable<std::uint8_t> {
            const std::string request_id = id_factory::uuid();
            // Filed before the question is sent, so that a fast answer finds its inbox.
            auto inbox = std::make_shared<SftpTransferInbox>();
            level_or_new<Level<std::shared_ptr<SftpTransferInbox>>>(state->transfer_answer_requests, socket_id)
                ->get_or_insert(side_session, [] { return new_level<std::shared_ptr<SftpTransferInbox>>(); })
                ->put(request_id, inbox);
            RespEventSftp question{RespEventSftp::Conflict{RespSftpTransferConflict{path, request_id, target_id}}};
            if (!cancel->is_cancelled()) service->send_event(*socket, reply_session, question);
            // The run's cancel ends the wait too.
            CancelToken stop;
            auto registration = cancel->notify().on_cancel([stop] { stop.cancel(); });
            // With no registration the callback will not come, so the wait is stopped by hand;
            // otherwise it would run on for a transfer that is already cancelled.
            if (!registration) stop.cancel();
            std::optional<Error> failure;
            // Stands for no answer. It is above the valid codes 0 to 3, so it cannot be taken for
            // a choice of the user.
            std::uint8_t code = 0xFF;
            try {
                auto op = inbox->take_answer(request_id, stop);
                code = co_await std::move(op);
            } catch (const Error& e) {
                failure = e;
            }
            // Removed however the wait ended, so an answer that comes too late is refused by
            // handle_transfer_answer as not found.
            if (auto sessions = level_of(state->transfer_answer_requests, socket_id)) {
                if (auto questions = sessions->get(side_session)) (*questions)->remove(request_id);
            }
            // A question that ran out of time fails the run; one woken by a
            // close (no code) ends it as cancelled.
            if (!cancel->is_cancelled() && failure) throw *failure;
            if (cancel->is_cancelled() || code > 3) {
                spdlog::info("[sftp] 用户取消了request_id:[{}] 传输.", request_id);
                throw cancelled();
            }
            co_return code;
        };
        TransferCoreInput input{data.names, transfer_id, data.source_path, data.target_path,
                                data.target_client_transfer_id};
        co_await execute_transfer_core(source, target, std::move(input), force_overwrite, cancel, hooks);
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure.emplace(e.what());
    }
    // Stopped, it was stopped, whatever its last step said (a rename cut
    // short, a connection shut under it).
    if (failure && cancel->is_cancelled() && !is_cancelled(*failure)) failure = cancelled();
    // Called before remove_running. A close waits for this run to leave `running`, so the failure
    // goes out ahead of its Closed unless that wait has run out; the other way round, the failure
    // could follow a session already reported closed.
    if (failure && answer) answer(*failure);
    if (auto sessions = level_of(state_->transfer_sessions, socket_id)) {
        if (auto runs = sessions->get(side_session)) (*runs)->remove(transfer_id);
    }
    // Comes last because it wakes the closes waiting for this run, which by now has answered and
    // removed its entry.
    state_->remove_running(transfer_id);
    if (failure) throw *failure;
}

asio::awaitable<bool> HandleSftp::answered_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data) {
    // Its end is the user's when it was stopped: information, not a fault.
    const std::function<void(const Error&)> answer = [this, socket, msg](const Error& e) {
        if (is_cancelled(e)) {
            spdlog::info("[sftp] transfer cancelled session_id: {}", msg->session_id);
        } else {
            log_session_job_failure(std::string(name()), e.loggable());
        }
        report_failure(socket, msg, e.detailed());
    };
    // Left empty, so existing targets lead to a question; the edit upload passes true to overwrite
    // its own file unasked.
    std::optional<bool> ask;
    auto op = do_execute_transfer(socket, msg, std::move(data), ask, answer);
    // The throw stops here. `answer` has already sent the failure event, and passing the error on
    // to run_reporting would report it twice. Callers therefore just return on false.
    co_return !co_await failure_of(std::move(op));
}

asio::awaitable<void> HandleSftp::handle_transfer(WsSocketPtr socket, WsMessage msg) {
    auto data = as_payload<SftpTransferData>(*msg);
    spdlog::info("[sftp] sftp transfer session_id: {}, {} -> {}, names: {}", msg->session_id, data.source_path,
                 data.target_path, data.names.size());
    co_await answered_transfer(std::move(socket), std::move(msg), std::move(data));
}

asio::awaitable<void> HandleSftp::handle_export_to_temp(WsSocketPtr socket, WsMessage msg) {
    const std::string export_id = id_factory::uuid();
    auto data = as_payload<SftpExportData>(*msg);
    // A folder per export keeps equal names from two exports apart. The whole export root is
    // cleared by the next start.
    auto folder = sftp_export_root_dir() / export_id;
    // Set only when creating the folder failed, to the reason.
    std::optional<std::string> made;
    co_await runtime::blocking([&] {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) made = ec.message();
        return 0;
    });
    if (made) throw Error("create temp dir: " + *made);
    // From here an export is an ordinary transfer with the local side as its target, so closes,
    // cancels and conflict questions work on it as on any other.
    SftpTransferData transfer;
    transfer.names = data.names;
    transfer.source_path = data.source_path;
    transfer.target_path = folder.string();
    transfer.side_session_id = msg->session_id;
    transfer.source_client_transfer_id = data.source_client_transfer_id;
    transfer.target_client_transfer_id = local_client_transfer_id();
    if (!co_await answered_transfer(socket, msg, std::move(transfer))) co_return;
    RespSftpExported out;
    out.client_transfer_id = data.source_client_transfer_id;
    // Built from the requested names, not from what the transfer reports: each one lands directly
    // in the export folder.
    for (const auto& name : data.names) out.paths.push_back((folder / name).string());
    reply(socket, msg, RespEventSftp{RespEventSftp::Exported{std::move(out)}});
}

// ---------------------------------------------------------------------------
// Answers and cancels of running transfers and deletes

asio::awaitable<void> HandleSftp::handle_transfer_answer(WsSocketPtr socket, WsMessage msg) {
    const std::string socket_id = socket->id();
    // Unlike a cancel, an answer that matches nothing is an error: a missing socket, session or
    // request throws and reaches the client as a failure.
    auto sessions = level_of(state_->transfer_answer_requests, socket_id);
    if (!sessions) throw Error("sftp transfer answer socket not found socket_id=" + socket_id);
    auto questions = sessions->get(msg->session_id);
    if (!questions) throw Error("sftp transfer answer session not found session_id=" + msg->session_id);
    auto req = as_payload<SftpTransferAnswerData>(*msg);
    // With larger codes refused, 0xFF stays free as the wake-up that a closing session delivers.
    if (static_cast<std::uint16_t>(req.code) >= 4) {
        throw Error("sftp transfer answer code invalid: " + std::to_string(req.code));
    }
    auto inbox = (*questions)->get(req.request_id);
    if (!inbox) throw Error("sftp transfer answer request not found request_id=" + req.request_id);
    (*inbox)->deliver({req.request_id, static_cast<std::uint8_t>(req.code)});
    co_return;
}

asio::awaitable<void> HandleSftp::handle_cancel(WsSocketPtr socket, WsMessage msg, bool transfer) {
    auto& tasks = transfer ? state_->transfer_sessions : state_->delete_sessions;
    auto sessions = level_of(tasks, socket->id());
    // A cancel may cross with the end of its run, so a miss at one of these levels is no error and
    // gets no reply.
    if (!sessions) co_return;
    auto runs = sessions->get(msg->session_id);
    if (!runs) co_return;
    std::string resp_id = transfer ? as_payload<SftpTransferCancel>(*msg).resp_id
                                   : as_payload<SftpDeleteCancel>(*msg).resp_id;
    // Only signals. The run notices, unwinds on its own task and removes its own entry.
    if (auto run = (*runs)->get(resp_id)) (*run)->cancel();
}

VELMORA_COMPONENT(HandleSftp, 200, [](AppRegistry& app) {
    return std::make_shared<HandleSftp>(app.require<WsManager>(), app.require<SftpService>(),
                                        app.require<DeviceService>(), app.require<ConfigSshService>(),
                                        app.require<ClientSessionFactory>(), app.require<ConfigFtpService>());
});

}  // namespace velmora
