#include "protocol/rdp/codec/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::rdp::codec_pool {
namespace {

// One parallel_for call: indices are claimed from `next`; the last finisher
// wakes the caller.
struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex m;
    std::condition_variable finished;

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            (*fn)(i);
            if (done.fetch_add(1) + 1 == count) {
                std::lock_guard lock(m);
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    Pool() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] { run(); });
            pthread_setname_np(threads_.back().native_handle(), "rdp-codec");
        }
    }
    ~Pool() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void submit(const std::shared_ptr<Job>& job, std::size_t helpers) {
        {
            std::lock_guard lock(m_);
            for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
        }
        cv_.notify_all();
    }
    std::size_t size() const { return threads_.size(); }

private:
    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job->work();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

std::atomic<bool> started{false};

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
    // One index: nothing to share, so no hand-off at all.
    if (count <= 1) {
        if (count == 1) fn(0);
        return;
    }
    Pool& p = pool();
    started = true;
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->count = count;
    p.submit(job, std::min(count - 1, p.size()));
    job->work();
    std::unique_lock lock(job->m);
    job->finished.wait(lock, [&] { return job->done.load() == count; });
}

std::size_t size() { return started ? pool().size() : 0; }

}  // namespace velmora::rdp::codec_pool
