#include "remote/ssh/client_session_factory.hpp"

#include <libssh/libssh.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/ssh_open_failure.hpp"
#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/own_listener.hpp"
#include "core/json/codec.hpp"
#include "core/race.hpp"
#include "core/utf8_util.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "remote/forward/forward_sink.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora {

namespace {

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

constexpr const char* kHandshakeFailed = "SSH protocol handshake failed: ";

std::string prompt_refusal(std::uint16_t step) {
    return "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=" +
           std::to_string(step) + ")";
}

template <class T>
nlohmann::json as_json(const T& record) {
    return nlohmann::json::parse(json::to_text(record));
}

}  // namespace

struct ClientSessionFactory::Hop {
    int fd = -1;
    std::shared_ptr<SshConnection> conn;
    std::string hop_id;
};

struct ClientSessionFactory::State {
    struct Channel {
        SshOpenCallback callback;
        std::optional<SshSessionKey> key;
        std::shared_ptr<SshConnection> conn;
    };
    struct SharedConn {
        AsyncMutex lock;                       // one connect at a time per key
        std::shared_ptr<SshConnection> handle;  // guarded by State::mutex
        int waiting = 0;                        // opens at or behind `lock`, guarded by State::mutex
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Channel> channels;
    std::unordered_map<std::string, std::shared_ptr<SshAuthInbox>> inboxes;
    std::unordered_map<std::string, std::shared_ptr<SshAuthInbox>> auth_requests;
    std::unordered_map<std::string, SshOpenCallback> pending;
    std::unordered_map<SshSessionKey, std::shared_ptr<SharedConn>, SshSessionKeyHash> shared;
    // Connections handed to an open that has not registered its channel yet:
    // they count as in use, so a close does not disconnect them meanwhile.
    std::unordered_map<const SshConnection*, int> inflight;
    // Connection riding on a jump channel -> the hop registration it holds.
    std::vector<std::pair<std::weak_ptr<SshConnection>, std::string>> hops;

    // Takes a shared connection out of reuse. The entry itself stays while
    // opens wait on its lock: a newcomer must queue behind them, not make an
    // entry of its own and log in beside them.
    void drop_shared_locked(const SshSessionKey& key, const std::shared_ptr<SshConnection>& conn) {
        auto it = shared.find(key);
        if (it == shared.end() || it->second->handle != conn) return;
        it->second->handle.reset();
        if (it->second->waiting == 0) shared.erase(it);
    }

    std::size_t users_locked(const SshConnection* conn) const {
        std::size_t n = 0;
        for (const auto& [id, ch] : channels) {
            if (ch.conn.get() == conn) ++n;
        }
        if (auto it = inflight.find(conn); it != inflight.end()) n += static_cast<std::size_t>(it->second);
        return n;
    }
};

ClientSessionFactory::ClientSessionFactory(std::shared_ptr<DeviceService> devices,
                                           std::shared_ptr<ConfigSshService> configs,
                                           std::shared_ptr<KnownHostService> known_hosts,
                                           std::shared_ptr<ConfigKeyPairService> key_pairs)
    : devices_(std::move(devices)),
      configs_(std::move(configs)),
      known_hosts_(std::move(known_hosts)),
      key_pairs_(std::move(key_pairs)),
      state_(std::make_shared<State>()),
      forwards_(std::make_shared<ForwardRegistry>()) {}

ClientSessionFactory::~ClientSessionFactory() = default;

std::shared_ptr<SshAuthInbox> ClientSessionFactory::auth_inbox(const std::string& request_id) {
    std::lock_guard g(state_->mutex);
    auto& slot = state_->inboxes[request_id];
    if (!slot) slot = std::make_shared<SshAuthInbox>();
    return slot;
}

void ClientSessionFactory::cancel_connect(const std::string& request_id) {
    std::optional<SshOpenCallback> cb;
    {
        std::lock_guard g(state_->mutex);
        if (auto it = state_->pending.find(request_id); it != state_->pending.end()) cb = it->second;
    }
    if (cb) cb->cancel();
}

asio::awaitable<void> ClientSessionFactory::notify_auth_updated(std::string request_id, SshAuthAnswer answer) {
    const std::string id = request_id;
    if (!answer_auth(std::move(request_id), answer)) throw Error("SSH auth request not found request_id=" + id);
    co_return;
}

bool ClientSessionFactory::answer_auth(std::string request_id, SshAuthAnswer answer) {
    std::shared_ptr<SshAuthInbox> inbox;
    {
        std::lock_guard g(state_->mutex);
        if (auto it = state_->auth_requests.find(request_id); it != state_->auth_requests.end()) {
            inbox = it->second;
        } else if (auto in = state_->inboxes.find(request_id); in != state_->inboxes.end()) {
            inbox = in->second;
        }
    }
    if (!inbox) return false;
    // Only the open that asked gets the answer, host-key answers included.
    inbox->deliver({std::move(request_id), answer});
    return true;
}

std::optional<SshSessionKey> ClientSessionFactory::resolve_reuse_key(const SshContext& context,
                                                                     std::uint8_t reuse_mode) const {
    if (reuse_mode == 0) return std::nullopt;
    auto config = context.config.get();
    if (reuse_mode == 2 && !config.share_session) return std::nullopt;
    auto host = context.device.read()->host;
    auto key = ssh_session_key_from_config(host, config);
    if (key && key->jump_device_id && trimmed(*key->jump_device_id).empty()) key->jump_device_id.reset();
    return key;
}

std::size_t ClientSessionFactory::count_channels_on_handle(const std::shared_ptr<SshConnection>& conn) const {
    std::lock_guard g(state_->mutex);
    std::size_t n = 0;
    for (const auto& [id, ch] : state_->channels) {
        if (ch.conn == conn) ++n;
    }
    return n;
}

ClientSessionFactory::Counts ClientSessionFactory::counts() const {
    std::lock_guard g(state_->mutex);
    return {state_->channels.size(), state_->inboxes.size(), state_->auth_requests.size(),
            state_->pending.size(),  state_->shared.size(),  state_->hops.size()};
}

void ClientSessionFactory::done_inflight(const std::shared_ptr<SshConnection>& conn) {
    std::lock_guard g(state_->mutex);
    auto it = state_->inflight.find(conn.get());
    if (it != state_->inflight.end() && --it->second <= 0) state_->inflight.erase(it);
}

// ---------------------------------------------------------------------------
// Prompts

asio::awaitable<SshAuthAnswer> ClientSessionFactory::prompt_and_wait_auth_answer(
    const std::string& open_request_id, const std::string& prompt_id, std::uint16_t step, float progress,
    nlohmann::json data, std::vector<SshAuthAnswer> accepted, const SshOpenCallback& callback) {
    if (callback.prompt_mode() == 1) throw Error(prompt_refusal(step));
    auto inbox = auth_inbox(open_request_id);
    {
        std::lock_guard g(state_->mutex);
        state_->auth_requests[prompt_id] = inbox;
    }
    std::exception_ptr failure;
    SshAuthAnswer answer{};
    try {
        std::optional<json::Value> step_data = json::Value(std::move(data));
        co_await callback.emit_open_step(step, progress, std::move(step_data));
        answer = co_await inbox->take_answer(prompt_id, std::move(accepted), SshAuthInbox::kPromptLimit, callback);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard g(state_->mutex);
        state_->auth_requests.erase(prompt_id);
    }
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

// ---------------------------------------------------------------------------
// Connect entry

asio::awaitable<SshSession> ClientSessionFactory::connect(std::shared_ptr<SshContext> context,
                                                          SshOpenCallback callback, std::uint8_t reuse_mode,
                                                          SshChannelKind kind) {
    std::string channel_id = id_factory::uuid();
    {
        std::lock_guard g(state_->mutex);
        state_->pending.insert_or_assign(callback.open_id(), callback);
    }
    auth_inbox(channel_id);
    auto key = resolve_reuse_key(*context, reuse_mode);
    std::string device_id = context->device.read()->id;

    std::exception_ptr failure;
    SshSession out;
    std::shared_ptr<SshConnection> conn;
    try {
        std::vector<std::string> chain{device_id};
        if (key) {
            conn = co_await acquire_shared(*key, context, callback, channel_id, std::move(chain));
        } else {
            conn = co_await acquire_independent(context, callback, channel_id, std::move(chain));
        }
        std::shared_ptr<SshChannel> channel;
        std::optional<std::string> channel_error;
        try {
            SshConnection::SessionRequest req;
            if (kind == SshChannelKind::PtyShell) {
                auto base = entity::get_base(context->config.get());
                req.term = base.term.empty() ? std::string("xterm-256color") : base.term;
                req.cols = context->size.cols ? context->size.cols : 80;
                req.rows = context->size.rows ? context->size.rows : 24;
                req.shell = true;
            } else if (kind == SshChannelKind::Sftp) {
                req.subsystem = "sftp";
            }
            if (kind != SshChannelKind::Anchor) channel = co_await conn->open_session(std::move(req));
        } catch (const std::exception& e) {
            channel_error = e.what();
        }
        if (channel_error) {
            std::optional<json::Value> step_data = json::Value(nlohmann::json(*channel_error));
            co_await callback.emit_open_step(504, callback.current_progress(), std::move(step_data));
            if (key) {
                spdlog::warn("[ssh] ssh 共享连接 [{}:{}] 无法再开通道, 丢弃复用缓存: {}", key->host, key->port,
                             *channel_error);
                std::lock_guard g(state_->mutex);
                state_->drop_shared_locked(*key, conn);
            }
            throw Error(*channel_error);
        }
        {
            std::lock_guard g(state_->mutex);
            state_->channels.insert_or_assign(channel_id, State::Channel{callback, key, conn});
            std::size_t n = 0;
            for (const auto& [id, ch] : state_->channels) n += ch.conn == conn;
            if (kind == SshChannelKind::Session) {
                if (key) {
                    spdlog::info("[ssh] ssh shell 打开 [{}:{}] 成功. 当前 key 下通道数: {}", key->host, key->port, n);
                } else {
                    spdlog::info("[ssh] ssh shell 打开 [{}] 成功. 当前 key 下通道数: {}", channel_id, n);
                }
            }
        }
        out = SshSession{channel_id, std::move(channel), conn};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !callback.failure_reported() && !callback.is_cancelled()) {
        // The opener waits for the open's end. A route that could not be
        // built (a missing or looping jump host, a jump channel the host
        // refused) failed where the TCP connection would have been made.
        std::string text = "unknown failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        std::optional<json::Value> step_data = json::Value(nlohmann::json(text));
        co_await callback.emit_open_step(500, 10, std::move(step_data));
    }
    if (conn) done_inflight(conn);
    {
        std::lock_guard g(state_->mutex);
        state_->pending.erase(callback.open_id());
        if (failure) state_->inboxes.erase(channel_id);
    }
    if (failure) {
        // An own connection that got no channel is not kept.
        if (conn && !key && count_channels_on_handle(conn) == 0) {
            auto op = conn->disconnect();
            co_await failure_of(std::move(op));
            co_await release_hop_of(conn.get());
        }
        std::rethrow_exception(failure);
    }
    co_return out;
}

asio::awaitable<std::shared_ptr<SshConnection>> ClientSessionFactory::acquire_shared(
    SshSessionKey key, std::shared_ptr<SshContext> context, SshOpenCallback callback, std::string request_id,
    std::vector<std::string> chain) {
    // Counted from the look-up until the lock is released, so the entry is
    // not dropped from under an open that waits on it.
    struct Waiting {
        State& state;
        SshSessionKey key;
        std::shared_ptr<State::SharedConn> sc;
        Waiting(State& st, SshSessionKey k, std::shared_ptr<State::SharedConn> s)
            : state(st), key(std::move(k)), sc(std::move(s)) {
            ++sc->waiting;
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() {
            std::lock_guard g(state.mutex);
            if (--sc->waiting > 0 || sc->handle) return;
            if (auto it = state.shared.find(key); it != state.shared.end() && it->second == sc) state.shared.erase(it);
        }
    };
    std::shared_ptr<State::SharedConn> sc;
    std::optional<Waiting> waiting;
    {
        std::lock_guard g(state_->mutex);
        auto& slot = state_->shared[key];
        if (!slot) slot = std::make_shared<State::SharedConn>();
        sc = slot;
        if (sc->handle && !sc->handle->is_closed()) {
            ++state_->inflight[sc->handle.get()];
            co_return sc->handle;
        }
        waiting.emplace(*state_, key, sc);
    }
    std::exception_ptr failure;
    std::shared_ptr<SshConnection> conn;
    {
        // Waiting for another open of the same key honours this open's cancel.
        // The guard holds its slot: a wait given up drops the guard later,
        // when this open may have let go of the slot and its lock.
        struct Held {
            std::shared_ptr<State::SharedConn> owner;
            AsyncMutex::Guard guard;
        };
        auto hold = [](std::shared_ptr<State::SharedConn> owner) -> asio::awaitable<Held> {
            auto guard = co_await owner->lock.lock();
            co_return Held{std::move(owner), std::move(guard)};
        };
        auto held = co_await callback.wait_until_cancelled_or(hold(sc));
        {
            std::lock_guard g(state_->mutex);
            if (sc->handle && !sc->handle->is_closed()) {
                ++state_->inflight[sc->handle.get()];
                conn = sc->handle;
            }
        }
        if (!conn) {
            try {
                conn = co_await connect_and_auth(context, callback, request_id, std::move(chain));
                std::lock_guard g(state_->mutex);
                sc->handle = conn;
                ++state_->inflight[conn.get()];
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    waiting.reset();
    if (failure) std::rethrow_exception(failure);
    co_return conn;
}

asio::awaitable<std::shared_ptr<SshConnection>> ClientSessionFactory::acquire_independent(
    std::shared_ptr<SshContext> context, SshOpenCallback callback, std::string request_id,
    std::vector<std::string> chain) {
    auto conn = co_await connect_and_auth(std::move(context), std::move(callback), std::move(request_id),
                                          std::move(chain));
    std::lock_guard g(state_->mutex);
    ++state_->inflight[conn.get()];
    co_return conn;
}

// ---------------------------------------------------------------------------
// Connect path

namespace {

asio::awaitable<int> connect_tcp(std::string host, std::uint16_t port, std::uint64_t timeout_seconds,
                                 const SshOpenCallback& callback) {
    using namespace velmora::race_ops;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    std::optional<std::string> error;
    // Errors are kept, not thrown: `||` below waits for the first success.
    auto attempt = [&]() -> asio::awaitable<void> {
        try {
            tcp::resolver resolver(ex);
            std::string service = std::to_string(port);
            auto endpoints = co_await resolver.async_resolve(host, service, asio::use_awaitable);
            co_await own_listener::async_connect(socket, endpoints, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            error = e.code().message();
        }
    };
    asio::steady_timer timer(ex, std::chrono::seconds(timeout_seconds));
    bool timed_out = false;
    {
        auto race = [&]() -> asio::awaitable<int> {
            auto raced = co_await (attempt() || timer.async_wait(asio::use_awaitable));
            co_return static_cast<int>(raced.index());
        };
        auto r = co_await callback.wait_until_cancelled_or(race());
        timed_out = r == 1;
    }
    if (timed_out) error = "connection timed out (" + std::to_string(timeout_seconds) + "s)";
    if (error) {
        std::string text = "Failed to connect ssh " + host + ":" + std::to_string(port) + ": " + *error;
        std::optional<json::Value> step_data = json::Value(nlohmann::json(text));
        co_await callback.emit_open_step(500, 10, std::move(step_data));
        throw Error(text);
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return socket.release();
}

}  // namespace

asio::awaitable<std::shared_ptr<SshConnection>> ClientSessionFactory::connect_and_auth(
    std::shared_ptr<SshContext> context, SshOpenCallback callback, std::string request_id,
    std::vector<std::string> chain) {
    callback.ensure_not_cancelled();
    co_await callback.emit_open_step(100, 0, std::nullopt);
    std::string host = context->device.read()->host;
    auto config = context->config.get();
    auto base = entity::get_base(config);
    std::uint16_t port = base.port;
    std::uint64_t timeout = base.connect_timeout_seconds ? std::clamp<std::uint64_t>(*base.connect_timeout_seconds, 3, 120) : 3;
    co_await callback.emit_open_step(101, 10);
    callback.ensure_not_cancelled();
    std::optional<std::string> jump;
    if (config.jump_device_id && !trimmed(*config.jump_device_id).empty()) jump = trimmed(*config.jump_device_id);

    int fd = -1;
    std::shared_ptr<SshConnection> hop;
    std::string hop_id;
    // The time-out bounds the TCP connect and the handshake together. Behind
    // a jump host it starts once the channel is open: the hop's own connect
    // (and what it asks the user) has the hop's time-out.
    auto started = std::chrono::steady_clock::now();
    if (!jump) {
        fd = co_await connect_tcp(host, port, timeout, callback);
    } else {
        auto h = co_await connect_via_jump(*jump, chain, host, port, callback);
        fd = h.fd;
        hop = std::move(h.conn);
        hop_id = std::move(h.hop_id);
        started = std::chrono::steady_clock::now();
    }
    auto handshake_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(timeout) - (std::chrono::steady_clock::now() - started));
    SshClientConfig cfg;
    cfg.host = host;
    cfg.keepalive_seconds = base.keepalive_interval_seconds;
    auto conn = SshConnection::adopt(fd, cfg);
    if (hop) {
        std::lock_guard g(state_->mutex);
        state_->hops.emplace_back(conn, hop_id);
    }
    std::exception_ptr failure;
    std::optional<std::string> failure_text;
    try {
        co_await callback.emit_open_step(102, 20);
        co_await callback.emit_open_step(103, 30);
        spdlog::debug("[ssh] ssh [{}:{}] TCP 连接成功, 开始协商", host, port);
        callback.ensure_not_cancelled();
        auth_inbox(request_id);
        bool accepted = false;
        try {
            co_await callback.wait_until_cancelled_or(conn->handshake(handshake_limit));
            accepted = co_await check_server_key(host, port, conn->server_key(), request_id, callback);
            if (!accepted) {
                failure_text = std::string(kHandshakeFailed) + std::string(kHostKeyNotTrusted) + ": the server's " +
                               conn->server_key().algorithm + " key " + conn->server_key().sha256 +
                               " is not trusted";
            }
        } catch (const std::exception& e) {
            if (callback.is_cancelled()) throw Error(kSshOpenCancelled);
            failure_text = std::string(kHandshakeFailed) + e.what();
        }
        if (failure_text) {
            std::optional<json::Value> step_data = json::Value(nlohmann::json(*failure_text));
        co_await callback.emit_open_step(501, 30, std::move(step_data));
            throw Error(*failure_text);
        }
        co_await callback.emit_open_step(104, 40);
        co_await callback.emit_open_step(200, 50);
        callback.ensure_not_cancelled();
        spdlog::debug("[ssh] ssh [{}:{}] 连接成功, 开始认证", host, port);
        std::optional<std::string> auth_error;
        try {
            co_await authenticate(conn, context, callback, request_id);
        } catch (const std::exception& e) {
            auth_error = e.what();
        }
        if (auth_error) {
            std::optional<json::Value> step_data = json::Value(nlohmann::json(*auth_error));
        co_await callback.emit_open_step(502, callback.current_progress(), std::move(step_data));
            throw Error(*auth_error);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        conn->abort();
        conn.reset();
        if (hop) {
            std::lock_guard g(state_->mutex);
            std::erase_if(state_->hops, [&](const auto& h) { return h.second == hop_id; });
        }
        if (!hop_id.empty()) {
            auto op = close(hop_id);
            co_await failure_of(std::move(op));
        }
        std::rethrow_exception(failure);
    }
    watch_disconnect(conn);
    conn->start_pumping();
    co_return conn;
}

asio::awaitable<ClientSessionFactory::Hop> ClientSessionFactory::connect_via_jump(std::string jump_id,
                                                                                 std::vector<std::string> chain,
                                                                                 std::string host, std::uint16_t port,
                                                                                 SshOpenCallback callback) {
    if (std::find(chain.begin(), chain.end(), jump_id) != chain.end()) {
        throw Error("Jump host chain has a cycle at device " + jump_id);
    }
    if (chain.size() >= kJumpChainLimit) {
        throw Error("Jump host chain exceeds " + std::to_string(kJumpChainLimit) + " hops");
    }
    auto device = co_await devices_->find_by_id(jump_id);
    if (!device) throw Error("Jump host device " + jump_id + " not found");
    auto profile = configs_->get_by_device_id(jump_id);
    if (!profile) throw Error("Jump host device " + jump_id + " has no ssh config");
    auto jctx = std::make_shared<SshContext>(SshContext{*profile, WindowSize{}, *device});
    std::string jump_host = device->read()->host;
    std::string hop_id = id_factory::uuid();
    auto hop = co_await acquire_jump_handle(std::move(chain), jctx, callback, hop_id);
    int fd = -1;
    std::optional<std::string> error;
    try {
        fd = co_await hop->open_direct_tcpip_bridge(host, port, jump_host);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        auto op = close(hop_id);
        co_await failure_of(std::move(op));
        throw Error("Failed to open jump channel via " + jump_host + " to " + host + ":" + std::to_string(port) +
                    ": " + *error);
    }
    spdlog::info("[ssh] ssh 经跳板 [{}] 连接 [{}:{}]", jump_host, host, port);
    co_return Hop{fd, hop, hop_id};
}

asio::awaitable<std::shared_ptr<SshConnection>> ClientSessionFactory::acquire_jump_handle(
    std::vector<std::string> chain, std::shared_ptr<SshContext> context, SshOpenCallback callback,
    std::string hop_id) {
    chain.push_back(context->device.read()->id);
    auth_inbox(hop_id);
    auto key = resolve_reuse_key(*context, 2);
    std::shared_ptr<SshConnection> conn;
    std::exception_ptr failure;
    try {
        if (key) {
            conn = co_await acquire_shared(*key, context, callback, hop_id, std::move(chain));
        } else {
            conn = co_await acquire_independent(context, callback, hop_id, std::move(chain));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard g(state_->mutex);
    if (failure) {
        state_->inboxes.erase(hop_id);
        std::rethrow_exception(failure);
    }
    state_->channels.insert_or_assign(hop_id, State::Channel{callback, key, conn});
    if (auto it = state_->inflight.find(conn.get()); it != state_->inflight.end() && --it->second <= 0) {
        state_->inflight.erase(it);
    }
    co_return conn;
}

asio::awaitable<bool> ClientSessionFactory::check_server_key(const std::string& host, std::uint16_t port,
                                                             const SshHostKey& key, const std::string& request_id,
                                                             const SshOpenCallback& callback) {
    auto stored = known_hosts_->find_by_host_port(host, port);
    std::optional<entity::known_host::Model> row;
    if (stored) row = stored->get();
    if (row && row->algorithm == key.algorithm && row->sha256 == key.sha256) co_return true;
    // Nobody can vouch for a new or changed key on a headless open.
    if (callback.prompt_mode() == 1) co_return false;

    FingerprintPrompt prompt;
    prompt.request_id = id_factory::uuid();
    prompt.host = host;
    prompt.port = port;
    prompt.algorithm = key.algorithm;
    prompt.sha256 = key.sha256;
    prompt.reason = row ? 2 : 1;
    if (row) prompt.previous_sha256 = row->sha256;
    auto inbox = auth_inbox(request_id);
    {
        std::lock_guard g(state_->mutex);
        state_->auth_requests[prompt.request_id] = inbox;
    }
    std::optional<SshAuthAnswer> answer;
    try {
        std::optional<json::Value> step_data = json::Value(as_json(prompt));
        co_await callback.emit_open_step(220, 55, std::move(step_data));
        std::vector<SshAuthAnswer> accepted{SshAuthAnswer::HostFingerprintReject,
                                            SshAuthAnswer::HostFingerprintTrustOnce,
                                            SshAuthAnswer::HostFingerprintTrustAlways};
        answer = co_await inbox->take_answer(prompt.request_id, std::move(accepted), SshAuthInbox::kPromptLimit,
                                             callback, true);
    } catch (const std::exception&) {
    }
    {
        std::lock_guard g(state_->mutex);
        state_->auth_requests.erase(prompt.request_id);
    }
    if (!answer) {
        if (callback.is_cancelled()) throw Error(kSshOpenCancelled);
        co_return false;
    }
    switch (*answer) {
        case SshAuthAnswer::HostFingerprintTrustAlways: {
            auto op = known_hosts_->upsert_trusted(host, port, key.algorithm, key.sha256);
            co_await failure_of(std::move(op));
            co_return true;
        }
        case SshAuthAnswer::HostFingerprintTrustOnce: co_return true;
        default: co_return false;
    }
}

// ---------------------------------------------------------------------------
// Closing and clean-up

void ClientSessionFactory::watch_disconnect(const std::shared_ptr<SshConnection>& conn) {
    std::weak_ptr<ClientSessionFactory> weak = weak_from_this();
    conn->on_disconnect([weak](SshDisconnect) {
        auto self = weak.lock();
        if (!self) return;
        // The clean-up holds the factory: it may still run when its owner lets go.
        asio::co_spawn(
            runtime::io(),
            [](std::shared_ptr<ClientSessionFactory> factory) -> asio::awaitable<void> { co_await factory->purge_closed(); }(
                std::move(self)),
            asio::detached);
    });
}

asio::awaitable<void> ClientSessionFactory::release_hop_of(const SshConnection* inner) {
    std::optional<std::string> hop_id;
    {
        std::lock_guard g(state_->mutex);
        for (auto it = state_->hops.begin(); it != state_->hops.end(); ++it) {
            if (it->first.lock().get() == inner) {
                hop_id = it->second;
                state_->hops.erase(it);
                break;
            }
        }
    }
    if (hop_id) {
        auto op = close(*hop_id);
        co_await failure_of(std::move(op));
    }
}

asio::awaitable<void> ClientSessionFactory::close(std::string channel_id) {
    std::optional<State::Channel> rec;
    std::size_t left = 0;
    bool last = false;
    {
        std::lock_guard g(state_->mutex);
        auto it = state_->channels.find(channel_id);
        state_->inboxes.erase(channel_id);
        if (it == state_->channels.end()) co_return;
        rec = std::move(it->second);
        state_->channels.erase(it);
        // Counted and dropped from the cache under one lock: an open that
        // takes the connection from now on connects anew.
        left = state_->users_locked(rec->conn.get());
        if (left == 0) {
            last = true;
            if (rec->key) {
                state_->drop_shared_locked(*rec->key, rec->conn);
            }
        }
    }
    if (rec->key) {
        spdlog::debug("[ssh] ssh 关闭 channel [{}]. [{}:{}] 当前 key 下剩余通道数: {}", channel_id, rec->key->host,
                      rec->key->port, left);
    } else {
        spdlog::debug("[ssh] ssh 关闭 channel [{}]. 当前剩余通道数: {}", channel_id, left);
    }
    if (!last) co_return;
    std::exception_ptr failure;
    if (!rec->conn->is_closed()) {
        try {
            co_await rec->conn->disconnect();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await release_hop_of(rec->conn.get());
    if (failure) std::rethrow_exception(failure);
    if (rec->key) {
        spdlog::info("[ssh] ssh session [{}:{}] 已全部关闭, 无剩余通道", rec->key->host, rec->key->port);
    } else {
        spdlog::info("[ssh] ssh session [channel_id={}] 已全部关闭, 无剩余通道", channel_id);
    }
}

asio::awaitable<void> ClientSessionFactory::purge_closed() {
    std::vector<std::string> ids;
    {
        std::lock_guard g(state_->mutex);
        for (const auto& [id, ch] : state_->channels) {
            if (ch.conn->is_closed()) ids.push_back(id);
        }
    }
    for (const auto& id : ids) {
        std::optional<State::Channel> rec;
        {
            std::lock_guard g(state_->mutex);
            auto it = state_->channels.find(id);
            if (it == state_->channels.end()) continue;
            rec = std::move(it->second);
            state_->channels.erase(it);
            state_->inboxes.erase(id);
        }
        spdlog::info("[ssh] ssh 会话已断开, 清理通道 [{}]", id);
        co_await rec->callback.emit_session_closed();
    }
    std::vector<SshSessionKey> keys;
    {
        std::lock_guard g(state_->mutex);
        for (auto it = state_->shared.begin(); it != state_->shared.end();) {
            if (it->second->handle && it->second->handle->is_closed()) {
                keys.push_back(it->first);
                it->second->handle.reset();
                it = it->second->waiting == 0 ? state_->shared.erase(it) : std::next(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& k : keys) spdlog::info("[ssh] ssh session [{}:{}] 已断开, 清理复用缓存", k.host, k.port);
    // Hops whose riding connection ended are released (the last rider
    // disconnects the hop).
    std::vector<std::string> hop_ids;
    {
        std::lock_guard g(state_->mutex);
        for (auto it = state_->hops.begin(); it != state_->hops.end();) {
            auto inner = it->first.lock();
            if (!inner || inner->is_closed()) {
                hop_ids.push_back(it->second);
                it = state_->hops.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& id : hop_ids) {
        auto op = close(id);
        co_await failure_of(std::move(op));
    }
}

VELMORA_COMPONENT(ClientSessionFactory, 150, [](AppRegistry& app) {
    return std::make_shared<ClientSessionFactory>(app.require<DeviceService>(), app.require<ConfigSshService>(),
                                                  app.require<KnownHostService>(),
                                                  app.require<ConfigKeyPairService>());
});

}  // namespace velmora
