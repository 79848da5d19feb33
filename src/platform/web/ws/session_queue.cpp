#include "platform/web/ws/session_queue.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/task_hub.hpp"

namespace velmora {

void SessionQueue::renew_locked() {
    current_->cancel();
    current_ = CancelSession::create();
}

SessionQueue::Pushed SessionQueue::push(Job& job, Turn turn, bool bounded) {
    bool start = false;
    {
        std::lock_guard g(mutex_);
        if (retired_) return Pushed::retired;
        if (bounded && jobs_.size() >= kWaitingLimit) return Pushed::full;
        if (turn == Turn::renew) renew_locked();
        // An unbound job has a cancellation of its own that nothing fires.
        auto cancel = turn == Turn::unbound ? CancelSession::create() : current_;
        jobs_.push_back(Entry{std::move(job), std::move(cancel)});
        start = !std::exchange(running_, true);
    }
    if (start) TaskGroup::global().spawn(run(shared_from_this()));
    return Pushed::taken;
}

void SessionQueue::cancel() {
    std::lock_guard g(mutex_);
    renew_locked();
}

void SessionQueue::retire() {
    std::lock_guard g(mutex_);
    retired_ = true;
    renew_locked();
}

bool SessionQueue::retire_if_idle() {
    std::lock_guard g(mutex_);
    if (!jobs_.empty()) return false;
    retired_ = true;
    return true;
}

boost::asio::awaitable<void> SessionQueue::run(std::shared_ptr<SessionQueue> self) {
    for (;;) {
        Entry entry;
        {
            std::lock_guard g(self->mutex_);
            if (self->jobs_.empty()) {
                self->running_ = false;
                co_return;
            }
            entry = std::move(self->jobs_.front());
            self->jobs_.pop_front();
        }
        // Given up before its turn: it never starts.
        if (entry.cancel->is_cancelled()) continue;
        // A job that throws while it is made fails alone; the queue goes on.
        std::optional<boost::asio::awaitable<void>> op;
        try {
            op.emplace(entry.job(entry.cancel));
        } catch (const std::exception& e) {
            log_session_job_failure("SessionQueue", loggable(e));
            continue;
        }
        co_await failure_of(std::move(*op));
    }
}

void log_session_job_failure(const std::string& owner, const std::string& failure, bool cancelled) {
    spdlog::log(cancelled ? spdlog::level::info : spdlog::level::err, "[ws] 消息处理失败 name={} error={}", owner,
                failure);
}

void log_session_behind(const std::string& owner, const std::string& session) {
    spdlog::warn("[ws] 会话 [{}] 仍在等待, 排队的输入已满, 丢弃 name={}", session, owner);
}

}  // namespace velmora
