#include "remote/forward/forward_task.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace asio = boost::asio;

namespace velmora {

struct ForwardTask::State {
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(runtime::io())};
    asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> done{false};
    CancelToken ended;
    std::mutex mutex;
    std::optional<std::string> crash;
};

std::shared_ptr<ForwardTask> ForwardTask::spawn(asio::awaitable<void> body) {
    auto task = std::make_shared<ForwardTask>();
    auto st = std::make_shared<State>();
    task->state_ = st;
    asio::co_spawn(st->strand, std::move(body),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr ep) {
                       if (ep) {
                           try {
                               std::rethrow_exception(ep);
                           } catch (const boost::system::system_error& e) {
                               if (e.code() != asio::error::operation_aborted) {
                                   std::lock_guard g(st->mutex);
                                   st->crash = e.what();
                               }
                           } catch (const std::exception& e) {
                               std::lock_guard g(st->mutex);
                               st->crash = e.what();
                           } catch (...) {
                               std::lock_guard g(st->mutex);
                               st->crash = "unknown failure";
                           }
                       }
                       st->done = true;
                       st->ended.cancel();
                   }));
    return task;
}

void ForwardTask::abort() const {
    auto st = state_;
    if (st->done.load()) return;
    asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

bool ForwardTask::finished() const { return state_->done.load(); }

asio::awaitable<std::optional<std::string>> ForwardTask::join() const {
    co_await state_->ended.wait();
    std::lock_guard g(state_->mutex);
    co_return state_->crash;
}

void ConnTasks::add(std::shared_ptr<ForwardTask> task) {
    {
        std::lock_guard g(mutex_);
        if (!drained_) {
            // Finished conversations leave the list now and then, so that a
            // long-running forward does not keep every handle it ever had.
            if (tasks_.size() >= prune_at_) {
                std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
                prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
            }
            tasks_.push_back(std::move(task));
            return;
        }
    }
    task->abort();
}

void ConnTasks::drain() {
    std::vector<std::shared_ptr<ForwardTask>> taken;
    {
        std::lock_guard g(mutex_);
        drained_ = true;
        taken.swap(tasks_);
    }
    for (auto& t : taken) t->abort();
}

std::size_t ConnTasks::size() const {
    std::lock_guard g(mutex_);
    return tasks_.size();
}

}  // namespace velmora
