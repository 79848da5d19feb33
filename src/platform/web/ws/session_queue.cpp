#include "platform/web/ws/session_queue.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/task_hub.hpp"

namespace velmora {

SessionQueue::Pushed SessionQueue::push(Job& job, bool bounded) {
    bool start = false;
    {
        std::lock_guard g(mutex_);
        if (retired_) return Pushed::retired;
        if (bounded && jobs_.size() >= kWaitingLimit) return Pushed::full;
        jobs_.push_back(std::move(job));
        start = !std::exchange(running_, true);
    }
    if (start) TaskGroup::global().spawn(run(shared_from_this()));
    return Pushed::taken;
}

bool SessionQueue::retire_if_idle() {
    std::lock_guard g(mutex_);
    if (!jobs_.empty()) return false;
    retired_ = true;
    return true;
}

boost::asio::awaitable<void> SessionQueue::run(std::shared_ptr<SessionQueue> self) {
    for (;;) {
        Job job;
        {
            std::lock_guard g(self->mutex_);
            if (self->jobs_.empty()) {
                self->running_ = false;
                co_return;
            }
            job = std::move(self->jobs_.front());
            self->jobs_.pop_front();
        }
        co_await failure_of(job());
    }
}

void log_session_job_failure(const std::string& owner, const std::string& failure) {
    spdlog::error("[ws] 消息处理失败 name={} error={}", owner, failure);
}

void log_session_behind(const std::string& owner, const std::string& session) {
    spdlog::warn("[ws] 会话 [{}] 仍在等待, 排队的输入已满, 丢弃 name={}", session, owner);
}

}  // namespace velmora
