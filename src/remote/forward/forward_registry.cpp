#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/own_listener.hpp"
#include "remote/forward/forward_pump.hpp"
#include "remote/forward/forward_sink.hpp"
#include "remote/forward/forward_task.hpp"
#include "remote/ssh/client_session_factory.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora {

void ForwardRegistry::put(const std::shared_ptr<SshConnection>& conn, std::string address, std::uint16_t port,
                          ForwardSink sink) {
    std::lock_guard g(mutex_);
    std::erase_if(sinks_, [](const auto& entry) { return entry.first.conn.expired(); });
    sinks_.insert_or_assign(Key{conn, std::move(address), port}, std::move(sink));
}

std::optional<ForwardSink> ForwardRegistry::find(const SshConnection& conn, const std::string& address,
                                                 std::uint16_t port) const {
    std::lock_guard g(mutex_);
    auto it = sinks_.find(Key{conn.weak_from_this(), address, port});
    if (it == sinks_.end()) return std::nullopt;
    return it->second;
}

void ForwardRegistry::remove(const SshConnection& conn, const std::string& address, std::uint16_t port) {
    std::lock_guard g(mutex_);
    sinks_.erase(Key{conn.weak_from_this(), address, port});
}

std::size_t ForwardRegistry::size() const {
    std::lock_guard g(mutex_);
    return sinks_.size();
}

void ClientSessionFactory::register_forward(const std::shared_ptr<SshConnection>& conn, std::string address,
                                            std::uint16_t port, ForwardSink sink) {
    forwards_->put(conn, std::move(address), port, std::move(sink));
}

std::optional<ForwardSink> ClientSessionFactory::lookup_forward(const SshConnection& conn, const std::string& address,
                                                                std::uint16_t port) const {
    return forwards_->find(conn, address, port);
}

void ClientSessionFactory::deregister_forward(const SshConnection& conn, const std::string& address,
                                              std::uint16_t port) {
    forwards_->remove(conn, address, port);
}

namespace {

// One forwarded channel: connect to the sink's target, then pump.
asio::awaitable<void> serve_forwarded(std::string host, std::uint16_t port, std::shared_ptr<SshChannel> channel) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    std::optional<std::string> error;
    try {
        tcp::resolver resolver(ex);
        auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        // The device's side would reach the program's listener as its owner.
        co_await own_listener::async_connect(socket, endpoints, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        error = e.code().message();
    }
    if (error) {
        spdlog::warn("[ssh] forward 远端连接目标 {}:{} 失败: {}", host, port, *error);
        co_return;
    }
    co_await forward_pump::pump(std::move(socket), std::move(channel));
}

}  // namespace

void serve_forwarded_channels(const std::shared_ptr<ClientSessionFactory>& factory,
                              const std::shared_ptr<SshConnection>& conn) {
    std::weak_ptr<ClientSessionFactory> weak_factory = factory;
    std::weak_ptr<SshConnection> weak_conn = conn;
    conn->on_forwarded_channel([weak_factory, weak_conn](const SshForwardedOpen& open) -> SshConnection::ForwardedTaker {
        auto f = weak_factory.lock();
        auto c = weak_conn.lock();
        if (!f || !c) return {};
        auto sink = f->lookup_forward(*c, open.address, static_cast<std::uint16_t>(open.port & 0xffffu));
        if (!sink) return {};
        return [sink = std::move(*sink)](std::shared_ptr<SshChannel> channel) {
            auto task = ForwardTask::spawn(serve_forwarded(sink.target_host, sink.target_port, std::move(channel)));
            sink.conn_tasks->add(std::move(task));
        };
    });
}

}  // namespace velmora
