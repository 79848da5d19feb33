#include "remote/telnet/keepalive/keepalive_nop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;

namespace velmora::telnet {

namespace {

asio::awaitable<void> run_job(std::shared_ptr<TelnetWriter> writer, std::uint64_t interval, CancelToken stop,
                              CancelToken done) {
    using namespace velmora::race_ops;
    struct Done {
        CancelToken token;
        ~Done() { token.cancel(); }
    } mark{done};
    spdlog::info("[telnet] keepalive interval: {}s", interval);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    static const std::string kNop("\xff\xf1", 2);
    for (;;) {
        next += std::chrono::seconds(interval);
        timer.expires_at(next);
        auto r = co_await (stop.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0 || stop.is_cancelled()) co_return;
        auto write = [&]() -> asio::awaitable<std::optional<std::string>> {
            auto op = writer->write_all(kNop, "");
            auto failure = co_await failure_of(std::move(op));
            co_return failure;
        };
        auto w = co_await (stop.wait() || write());
        if (w.index() == 0) co_return;
        if (auto failure = std::get<1>(w)) {
            spdlog::warn("[telnet] write NOP failed: {}", *failure);
            co_return;
        }
    }
}

}  // namespace

void KeepaliveNop::start_job() {
    if (interval_secs_ == 0) return;
    std::lock_guard g(mutex_);
    if (done_) return;
    if (stop_) stop_->cancel();
    stop_.emplace();
    done_.emplace();
    TaskGroup::global().spawn(run_job(writer_, interval_secs_, *stop_, *done_));
}

bool KeepaliveNop::started() const {
    std::lock_guard g(mutex_);
    return done_.has_value();
}

asio::awaitable<void> KeepaliveNop::stop() {
    std::optional<CancelToken> done;
    {
        std::lock_guard g(mutex_);
        if (stop_) stop_->cancel();
        done = done_;
    }
    if (done) co_await done->wait();
}

}  // namespace velmora::telnet
