#include "remote/ssh/client_ssh_shell.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/api/ssh_open_failure.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;

namespace velmora {

ClientSshShell::ClientSshShell(std::shared_ptr<ClientSessionFactory> factory) : factory_(std::move(factory)) {}
ClientSshShell::~ClientSshShell() = default;

asio::awaitable<void> ClientSshShell::open(std::string session_id, std::shared_ptr<SshContext> context) {
    struct Steps {
        std::mutex mutex;
        std::vector<OpenSshStep> list;
    };
    auto steps = std::make_shared<Steps>();
    SshOpenCallback::Sink<EventSshShellProbe> sink = [steps](EventSshShellProbe ev) -> asio::awaitable<void> {
        std::lock_guard g(steps->mutex);
        steps->list.push_back(std::move(ev.step));
        co_return;
    };
    auto callback = SshOpenCallback::make<EventSshShellProbe>(session_id, sink, 1);
    std::optional<std::string> error;
    try {
        session_ = co_await factory_->connect(context, callback, 2, SshChannelKind::Session);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        std::lock_guard g(steps->mutex);
        throw Error(format_ssh_open_failure(context->device.read()->id, *error, steps->list));
    }
    context_ = std::move(context);
}

asio::awaitable<SshExecResult> ClientSshShell::exec(std::string command, std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!session_) throw Error("ssh shell not opened");
    std::shared_ptr<SshChannel> channel;
    if (!used_) {
        channel = session_->channel;
        used_ = true;
    } else {
        SshConnection::SessionRequest bare;
        channel = co_await session_->channel->connection()->open_session(std::move(bare));
    }
    // Failures are kept as text: `||` waits for the first success.
    std::optional<std::string> failure;
    auto run = [&failure, channel, command = std::move(command)]() -> asio::awaitable<SshExecResult> {
        SshExecResult r;
        try {
            co_await channel->request_exec(command);
            for (;;) {
                auto ev = co_await channel->next();
                if (ev.kind == SshChannelEvent::Kind::Closed) break;
                if (ev.kind == SshChannelEvent::Kind::Data) r.output += ev.bytes;
                if (ev.kind == SshChannelEvent::Kind::ExitStatus) r.exit_code = ev.exit_status;
            }
        } catch (const std::exception& e) {
            failure = std::string("ssh shell exec failed: ") + e.what();
        }
        co_return r;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (run() || timer.async_wait(asio::use_awaitable));
    auto op = channel->close();
    co_await failure_of(std::move(op));
    if (raced.index() == 1) throw Error("ssh shell exec timed out after " + std::to_string(limit.count()) + "s");
    if (failure) throw Error(*failure);
    co_return std::get<0>(std::move(raced));
}

asio::awaitable<void> ClientSshShell::close() {
    if (!session_) co_return;
    auto id = session_->channel_id;
    auto channel = std::move(session_->channel);
    session_.reset();
    auto op = channel->close();
    co_await failure_of(std::move(op));
    co_await factory_->close(id);
}

}  // namespace velmora
