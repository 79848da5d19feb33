#include "remote/forward/client_forward.hpp"

#include <libssh/libssh.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/forward/forward_pump.hpp"
#include "remote/forward/forward_sink.hpp"
#include "remote/forward/forward_task.hpp"
#include "remote/forward/socks5.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora {

namespace {

using Rule = entity::port_forward::Model;

// Only the low 16 bits of a stored port are used.
std::uint16_t low16(std::int32_t port) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xffffu); }

std::string error_text(const std::exception& e) {
    if (auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code().message();
    return e.what();
}

std::string lost_text(const SshConnection& conn) {
    auto reason = conn.end_reason();
    return reason.empty() ? std::string("SSH connection closed") : "SSH connection closed: " + reason;
}

// A listener on the host text and port: an IP literal as it is, a name
// through the resolver, its addresses tried in order until one binds.
asio::awaitable<tcp::acceptor> bind_listener(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        for (const auto& e : found) endpoints.push_back(e.endpoint());
        if (endpoints.empty()) throw boost::system::system_error(asio::error::host_not_found);
    }
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(ex);
        boost::system::error_code e;
        acceptor.open(endpoint.protocol(), e);
        if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) acceptor.bind(endpoint, e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) co_return acceptor;
        last = e;
    }
    throw boost::system::system_error(last);
}

asio::awaitable<void> handle_local_conn(tcp::socket stream, tcp::endpoint peer, std::string host, std::uint16_t port,
                                        std::shared_ptr<SshConnection> conn) {
    std::shared_ptr<SshChannel> channel;
    std::optional<std::string> error;
    try {
        channel = co_await conn->open_direct_tcpip(host, port, peer.address().to_string(), peer.port());
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        error = e.code().message();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        spdlog::warn("[ssh] forward 打开 direct-tcpip 失败: {}", *error);
        co_return;
    }
    conn.reset();
    co_await forward_pump::pump(std::move(stream), std::move(channel));
}

enum class LoopKind { Local, Dynamic };

// Accepts until aborted; an accept error closes the listener for good (the
// conversations already running go on).
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, LoopKind kind, std::string host, std::uint16_t port,
                                  std::shared_ptr<SshConnection> conn, std::shared_ptr<ConnTasks> tasks) {
    for (;;) {
        auto [ec, stream] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (kind == LoopKind::Local) {
                spdlog::warn("[ssh] forward 本地接受连接失败: {}", ec.message());
            } else {
                spdlog::warn("[ssh] forward 动态接受连接失败: {}", ec.message());
            }
            co_return;
        }
        boost::system::error_code pe;
        auto peer = stream.remote_endpoint(pe);
        if (pe) continue;  // the peer is already gone
        auto task = kind == LoopKind::Local
                        ? ForwardTask::spawn(handle_local_conn(std::move(stream), peer, host, port, conn))
                        : ForwardTask::spawn(handle_dynamic_conn(std::move(stream), peer, conn));
        tasks->add(std::move(task));
    }
}

struct Started {
    std::shared_ptr<ForwardTask> listener;
    std::optional<std::pair<std::string, std::uint16_t>> remote_bind;
    std::uint16_t port = 0;
};

asio::awaitable<Started> start_listener(const Rule& rule, LoopKind kind, std::shared_ptr<SshConnection> conn,
                                        std::shared_ptr<ConnTasks> tasks) {
    std::optional<tcp::acceptor> acceptor;
    std::optional<std::string> error;
    try {
        acceptor.emplace(co_await bind_listener(rule.bind_address, low16(rule.bind_port)));
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    if (error) {
        const char* what = kind == LoopKind::Local ? "forward failed to listen locally on {}:{}: {}"
                                                   : "forward failed to start dynamic listener on {}:{}: {}";
        throw Error(fmt::format(fmt::runtime(what), rule.bind_address, rule.bind_port, *error));
    }
    boost::system::error_code ec;
    auto local = acceptor->local_endpoint(ec);
    Started out;
    out.port = ec ? low16(rule.bind_port) : local.port();
    out.listener = ForwardTask::spawn(accept_loop(std::move(*acceptor), kind, rule.target_host, low16(rule.target_port),
                                                  std::move(conn), std::move(tasks)));
    co_return out;
}

asio::awaitable<Started> start_remote(const Rule& rule, const std::shared_ptr<ClientSessionFactory>& factory,
                                      std::shared_ptr<SshConnection> conn, std::shared_ptr<ConnTasks> tasks) {
    // Forwarded channels are looked up from now on, before the server can
    // open the first one.
    serve_forwarded_channels(factory, conn);
    auto bound = std::make_shared<int>(0);
    auto address = rule.bind_address;
    auto port = static_cast<std::uint32_t>(rule.bind_port);  // the stored 32 bits
    std::function<void(SshConnection::Session)> job = [bound, address, port](SshConnection::Session s) {
        if (ssh_channel_listen_forward(s, address.c_str(), static_cast<int>(port), bound.get()) != SSH_OK) {
            const char* e = ssh_get_error(s);
            throw Error(e && *e ? e : "request refused");
        }
    };
    std::optional<std::string> error;
    try {
        co_await conn->run(std::move(job));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        throw Error(fmt::format("forward failed to listen remotely on {}:{}: {}", rule.bind_address, rule.bind_port,
                                *error));
    }
    Started out;
    auto reply = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*bound) & 0xffffu);
    out.port = reply != 0 ? reply : low16(rule.bind_port);
    factory->register_forward(conn, rule.bind_address, out.port,
                              ForwardSink{rule.target_host, low16(rule.target_port), std::move(tasks)});
    out.remote_bind.emplace(rule.bind_address, out.port);
    co_return out;
}

}  // namespace

ClientForward::ClientForward(std::string id, std::shared_ptr<ClientSessionFactory> factory)
    : id_(std::move(id)), factory_(std::move(factory)) {}

asio::awaitable<std::uint16_t> ClientForward::start(Rule rule, std::shared_ptr<SshContext> context,
                                                    ForwardEventHandler handler, ForwardLostHandler on_lost) {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) throw Error("forward already started");
    auto kind = rule.kind;
    if (kind != kLocal && kind != kRemote && kind != kDynamic) {
        throw Error("invalid forward kind: " + std::to_string(static_cast<int>(kind)));
    }
    on_lost_ = std::move(on_lost);
    // The open may ask the user (host key, credentials): its steps and
    // prompts reach every window through the rule's handler. The callback
    // stays with the connection, which tells it of its end.
    std::weak_ptr<ClientForward> weak = weak_from_this();
    SshOpenCallback::Sink<RespEventForward> sink = [handler = std::move(handler),
                                                    weak](RespEventForward ev) -> asio::awaitable<void> {
        if (std::holds_alternative<RespEventForward::Lost>(ev.kind)) {
            if (auto self = weak.lock()) self->connection_lost();
            co_return;
        }
        co_await handler(std::move(ev));
    };
    auto callback = SshOpenCallback::make<RespEventForward>(id_, std::move(sink), 0);
    auto session = co_await factory_->connect(std::move(context), std::move(callback), 2, SshChannelKind::Anchor);
    auto tasks = std::make_shared<ConnTasks>();
    Started started;
    std::exception_ptr failure;
    try {
        if (kind == kRemote) {
            started = co_await start_remote(rule, factory_, session.connection, tasks);
        } else {
            started = co_await start_listener(rule, kind == kLocal ? LoopKind::Local : LoopKind::Dynamic,
                                              session.connection, tasks);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto release = factory_->close(session.channel_id);
        co_await failure_of(std::move(release));
        std::rethrow_exception(failure);
    }
    bool lost;
    {
        std::lock_guard g(mutex_);
        runtime_ = ForwardRuntime{session.channel_id, std::move(started.remote_bind), session.connection,
                                  std::move(tasks), std::move(started.listener)};
        lost = lost_;
    }
    if (lost || session.connection->is_closed()) {
        // The connection ended while the listener came up.
        co_await stop();
        throw Error(lost_text(*session.connection));
    }
    co_return started.port;
}

void ClientForward::connection_lost() {
    std::shared_ptr<SshConnection> conn;
    {
        std::lock_guard g(mutex_);
        lost_ = true;
        // A start still under way sees `lost_` and fails by itself.
        if (!runtime_) return;
        conn = runtime_->connection;
    }
    TaskGroup::global().spawn([](std::shared_ptr<ClientForward> self, std::string text) -> asio::awaitable<void> {
        // A stop that came first has taken the runtime: the rule is stopped,
        // not failed.
        bool running;
        {
            std::lock_guard g(self->mutex_);
            running = self->runtime_.has_value();
        }
        if (!running) co_return;
        co_await self->stop();
        spdlog::warn("[ssh] forward 连接已断开 {}: {}", self->id_, text);
        if (self->on_lost_) self->on_lost_(std::move(text));
    }(shared_from_this(), lost_text(*conn)));
}

asio::awaitable<void> ClientForward::stop() {
    std::optional<ForwardRuntime> rt;
    {
        std::lock_guard g(mutex_);
        rt.swap(runtime_);
    }
    if (!rt) co_return;
    if (rt->listener_task) {
        rt->listener_task->abort();
        if (auto crash = co_await rt->listener_task->join()) {
            spdlog::warn("[ssh] forward 等待监听任务退出失败: {}", *crash);
        }
    }
    rt->conn_tasks->drain();
    if (rt->remote_bind) {
        auto [address, port] = *rt->remote_bind;
        std::function<void(SshConnection::Session)> job = [address, port](SshConnection::Session s) {
            if (ssh_channel_cancel_forward(s, address.c_str(), port) != SSH_OK) {
                const char* e = ssh_get_error(s);
                throw Error(e && *e ? e : "request refused");
            }
        };
        if (auto err = co_await failure_of(rt->connection->run(std::move(job)))) {
            spdlog::warn("[ssh] forward 取消远端转发失败 [{}:{}]: {}", address, port, *err);
        }
        factory_->deregister_forward(*rt->connection, address, port);
    }
    co_await factory_->close(rt->anchor_id);
}

}  // namespace velmora
