#include "remote/ssh/client_ssh_shell.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/api/ssh_open_failure.hpp"
#include "core/race.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The output of one command in one string. Large output is appended on the
// blocking pool while more arrives: the copies of a growing string and the
// first touch of its pages would otherwise hold up the channel's reader.
class OutputJoin {
public:
    void add(std::string piece) {
        pending_bytes_ += piece.size();
        pending_.push_back(std::move(piece));
        if (pending_bytes_ >= kBatch) hand_over();
    }

    boost::asio::awaitable<std::string> finish() {
        if (!shared_) {
            if (pending_.size() == 1) co_return std::move(pending_.front());
            co_return join(std::move(pending_));
        }
        hand_over();
        for (;;) {
            auto waiter = shared_->idle.subscribe();
            {
                std::lock_guard g(shared_->mutex);
                if (!shared_->busy) co_return std::move(shared_->out);
            }
            co_await waiter.wait();
        }
    }

private:
    static constexpr std::size_t kBatch = 16u << 20;

    struct Shared {
        std::mutex mutex;
        std::vector<std::string> queue;
        bool busy = false;
        std::string out;  // the running job's alone while busy
        Notify idle;
    };

    static std::string join(std::vector<std::string> pieces) {
        std::size_t total = 0;
        for (const auto& p : pieces) total += p.size();
        std::string out;
        out.reserve(total);
        for (auto& p : pieces) {
            out += p;
            std::string().swap(p);
        }
        return out;
    }

    void hand_over() {
        if (!shared_) shared_ = std::make_shared<Shared>();
        bool start = false;
        {
            std::lock_guard g(shared_->mutex);
            for (auto& p : pending_) shared_->queue.push_back(std::move(p));
            start = !shared_->busy;
            shared_->busy = true;
        }
        pending_.clear();
        pending_bytes_ = 0;
        if (!start) return;
        runtime::post_blocking([s = shared_] {
            for (;;) {
                std::vector<std::string> batch;
                {
                    std::lock_guard g(s->mutex);
                    batch.swap(s->queue);
                    if (batch.empty()) {
                        s->busy = false;
                        break;
                    }
                }
                for (auto& p : batch) {
                    s->out += p;
                    std::string().swap(p);
                }
            }
            s->idle.notify_all();
        });
    }

    std::vector<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    std::shared_ptr<Shared> shared_;
};

}  // namespace

ClientSshShell::ClientSshShell(std::shared_ptr<ClientSessionFactory> factory) : factory_(std::move(factory)) {}
ClientSshShell::~ClientSshShell() = default;

asio::awaitable<void> ClientSshShell::open(std::string session_id, std::shared_ptr<SshContext> context,
                                          std::uint8_t reuse_mode) {
    if (session_) throw Error("ssh shell already opened");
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
        session_ = co_await factory_->connect(context, callback, reuse_mode, SshChannelKind::Session);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        std::lock_guard g(steps->mutex);
        throw ssh_open_failure_error(context->device.read()->id, *error, steps->list);
    }
    context_ = std::move(context);
}

asio::awaitable<SshExecResult> ClientSshShell::exec(std::string command, std::chrono::seconds limit,
                                                   SshChunkCallback on_chunk) {
    using namespace velmora::race_ops;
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
    auto run = [&failure, channel, on_chunk, command = std::move(command)]() -> asio::awaitable<SshExecResult> {
        SshExecResult r;
        OutputJoin output;
        // A streamed command's output has been seen live: only its tail is kept.
        std::string tail;
        try {
            co_await channel->request_exec(command);
            for (;;) {
                auto ev = co_await channel->next();
                if (ev.kind == SshChannelEvent::Kind::Closed) break;
                if (ev.kind == SshChannelEvent::Kind::ExitStatus) r.exit_code = ev.exit_status;
                if (ev.kind != SshChannelEvent::Kind::Data) continue;
                if (!on_chunk) {
                    output.add(std::move(ev.bytes));
                    continue;
                }
                tail += ev.bytes;
                if (tail.size() > 2 * kStreamedOutputKept) tail.erase(0, tail.size() - kStreamedOutputKept);
                auto push = (*on_chunk)(std::move(ev.bytes));
                co_await std::move(push);
            }
        } catch (const std::exception& e) {
            failure = std::string("ssh shell exec failed: ") + e.what();
        }
        if (on_chunk) {
            if (tail.size() > kStreamedOutputKept) tail.erase(0, tail.size() - kStreamedOutputKept);
            r.output = std::move(tail);
        } else {
            r.output = co_await output.finish();
        }
        co_return r;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (run() || timer.async_wait(asio::use_awaitable));
    auto op = channel->close();
    co_await failure_of(std::move(op));
    if (raced.index() == 1) {
        // A command still running leaves the shell unusable: it is closed.
        co_await close();
        throw Error("ssh shell exec timed out after " + std::to_string(limit.count()) + "s");
    }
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
