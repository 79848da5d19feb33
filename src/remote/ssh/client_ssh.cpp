#include "remote/ssh/client_ssh.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/race.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_device_type.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;

namespace velmora {

std::int16_t RespEventSsh::code() const {
    static constexpr std::int16_t codes[] = {20, 21, 23, 24, 25};
    return codes[kind.index()];
}

namespace {

struct SshCommand {
    std::variant<std::string, WindowSize> what;
};
using CommandQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, SshCommand)>;

}  // namespace

struct ClientSsh::Session {
    std::string channel_id;
    std::shared_ptr<CommandQueue> queue;
    CancelToken driver_done;
    TaskGroup tasks;
};

struct ClientSsh::Slot {
    AsyncMutex mutex;
    std::shared_ptr<Session> session;
};

ClientSsh::ClientSsh(std::string open_id, std::shared_ptr<ClientSessionFactory> factory)
    : open_id_(std::move(open_id)), factory_(std::move(factory)), slot_(std::make_shared<Slot>()) {}

ClientSsh::~ClientSsh() = default;

namespace {

// Input side: commands in queue order until the queue closes or a write fails.
asio::awaitable<void> drive_input(std::shared_ptr<CommandQueue> queue, std::shared_ptr<SshChannel> channel) {
    for (;;) {
        boost::system::error_code ec;
        SshCommand cmd = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (auto* bytes = std::get_if<std::string>(&cmd.what)) {
            auto op = channel->write(std::move(*bytes));
            if (co_await failure_of(std::move(op))) break;
        } else {
            auto size = std::get<WindowSize>(cmd.what);
            auto op = channel->window_change(size.cols, size.rows);
            co_await failure_of(std::move(op));
        }
    }
    auto op = channel->close();
    co_await failure_of(std::move(op));
}

// Output side: chunks to the sink in order, the operating system once.
asio::awaitable<void> drive_output(std::string channel_id, std::shared_ptr<CommandQueue> queue,
                                   std::shared_ptr<SshChannel> channel, SshEventSink sink,
                                   std::shared_ptr<ClientSessionFactory> factory, CancelToken done) {
    DeviceOsDetector detector;
    detector.start();
    for (;;) {
        auto ev = co_await channel->next();
        if (ev.kind == SshChannelEvent::Kind::Closed) break;
        if (ev.kind != SshChannelEvent::Kind::Data) continue;
        auto os = detector.observe(ev.bytes);
        if (os != kOsUnknown) {
            auto op = sink(RespEventSsh{RespEventSsh::OsType{os}});
            co_await failure_of(std::move(op));
        }
        auto op = sink(RespEventSsh{RespEventSsh::Output{std::move(ev.bytes)}});
        co_await failure_of(std::move(op));
    }
    {
        auto op = channel->close();
        co_await failure_of(std::move(op));
    }
    {
        auto op = factory->close(channel_id);
        if (auto failure = co_await failure_of(std::move(op))) {
            spdlog::warn("[ssh] ssh 通道断开后清理失败 [{}]: {}", channel_id, *failure);
        }
    }
    {
        auto op = sink(RespEventSsh{RespEventSsh::Closed{}});
        co_await failure_of(std::move(op));
    }
    queue->close();
    done.cancel();
}

}  // namespace

asio::awaitable<void> ClientSsh::open(std::shared_ptr<SshContext> context, SshEventSink sink,
                                      std::optional<CancelNotify> stop) {
    bool expected = false;
    if (!opened_.compare_exchange_strong(expected, true)) throw Error("ssh already opened");
    auto callback = SshOpenCallback::make<RespEventSsh>(open_id_, sink, 0);
    std::optional<CancelNotify::Registration> bound;
    if (stop) {
        bound.emplace(stop->on_cancel([token = callback.cancel_token()] { token.cancel(); }));
        if (!*bound) throw Error(kSshOpenCancelled);
    }
    auto session = co_await factory_->connect(context, callback, 2, SshChannelKind::PtyShell);
    auto s = std::make_shared<Session>();
    s->channel_id = session.channel_id;
    s->queue = std::make_shared<CommandQueue>(runtime::io().get_executor(), kQueueDepth);
    s->tasks.spawn(drive_input(s->queue, session.channel));
    // The session takes input before the client hears it is open (a client
    // types as soon as it does); writes and a close wait for the announcement
    // on the slot's lock, and no output goes ahead of it.
    auto guard = co_await slot_->mutex.lock();
    slot_->session = s;
    {
        auto op = sink(RespEventSsh{RespEventSsh::OpenStep{OpenSshStep{100, 300, std::nullopt}}});
        co_await failure_of(std::move(op));
    }
    {
        auto op = sink(RespEventSsh{RespEventSsh::Opened{}});
        co_await failure_of(std::move(op));
    }
    s->tasks.spawn(drive_output(s->channel_id, s->queue, session.channel, std::move(sink), factory_, s->driver_done));
}

asio::awaitable<void> ClientSsh::write(std::string bytes) {
    auto guard = co_await slot_->mutex.lock();
    auto s = slot_->session;
    if (!s) throw Error("Session not found or already closed");
    boost::system::error_code ec;
    SshCommand cmd{std::move(bytes)};
    boost::system::error_code none;
    co_await s->queue->async_send(none, std::move(cmd), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error("Failed to send ssh write: " + ec.message());
}

asio::awaitable<void> ClientSsh::set_window_size(WindowSize size) {
    auto guard = co_await slot_->mutex.lock();
    auto s = slot_->session;
    if (!s) throw Error("Session not found or already closed");
    boost::system::error_code ec;
    SshCommand cmd{size};
    boost::system::error_code none;
    co_await s->queue->async_send(none, std::move(cmd), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error("Failed to send ssh resize: " + ec.message());
}

asio::awaitable<void> ClientSsh::close() {
    std::shared_ptr<Session> s;
    {
        auto guard = co_await slot_->mutex.lock();
        s = std::move(slot_->session);
    }
    if (!s) co_return;
    s->queue->close();
    auto waiter = s->driver_done.subscribe();
    if (!s->driver_done.is_cancelled()) {
        bool ended = co_await waiter.wait_for(std::chrono::seconds(3));
        if (!ended) {
            s->tasks.abort();
            spdlog::warn("[ssh] ssh 通道关闭等待驱动退出超时 [{}]", s->channel_id);
        }
    }
    co_await factory_->close(s->channel_id);
}

}  // namespace velmora
