/*
 * Holds back a round's sends until settle reports how the commit ended, then runs or drops them.
 * The state leaves Pending once, under mu_, which also guards the held sends, tokens and error;
 * open and wait read it without the lock.
 */
#include "ai/session/round_gate.hpp"

#include <spdlog/spdlog.h>

#include "core/error.hpp"

namespace velmora {

std::exception_ptr RoundGate::error() const {
    std::lock_guard lock(mu_);
    return error_;
}

void RoundGate::pass(std::function<void()> send) {
    // Needs no lock: Open is stored only after the held sends have run, so this one cannot
    // overtake them.
    if (open()) {
        send();
        return;
    }
    {
        std::lock_guard lock(mu_);
        switch (state_.load(std::memory_order_relaxed)) {
            case State::Pending: held_.push_back(std::move(send)); return;
            case State::Failed: return;
            // The gate opened between the first look and the lock; the send runs below, unlocked.
            case State::Open: break;
        }
    }
    send();
}

void RoundGate::cancel_on_failure(CancelToken token) {
    {
        std::lock_guard lock(mu_);
        if (state_.load(std::memory_order_relaxed) != State::Failed) {
            cancels_.push_back(std::move(token));
            return;
        }
    }
    token.cancel();
}

void RoundGate::settle(std::exception_ptr error) {
    std::vector<CancelToken> cancels;
    {
        std::lock_guard lock(mu_);
        if (state_.load(std::memory_order_relaxed) != State::Pending) return;
        if (error) {
            error_ = std::move(error);
            held_.clear();
            cancels.swap(cancels_);
            state_.store(State::Failed, std::memory_order_release);
        } else {
            // Under the lock: a send that comes meanwhile waits and goes after these.
            for (auto& send : held_) {
                try {
                    // Runs with mu_ held, so a held send must not call pass, error or
                    // cancel_on_failure on this gate.
                    send();
                } catch (const std::exception& e) {
                    spdlog::warn("[ai] 暂存的事件发送失败 error={}", loggable(e));
                }
            }
            held_.clear();
            cancels_.clear();
            state_.store(State::Open, std::memory_order_release);
        }
    }
    // Cancelled after unlocking, so whatever a token triggers may use the gate.
    for (auto& token : cancels) token.cancel();
    settled_.notify_all();
}

boost::asio::awaitable<bool> RoundGate::wait(CancelToken stop) const {
    const std::function<bool()> settled = [this] { return state_.load(std::memory_order_acquire) != State::Pending; };
    // Built before the wait: a braced temporary does not survive the suspension with this compiler.
    const std::vector<CancelToken> stops{std::move(stop)};
    co_await wait_until(settled_, settled, stops, std::chrono::steady_clock::time_point::max());
    co_return open();
}

}  // namespace velmora
