#include "protocol/rdp/codec/worker_pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora::rdp::codec_pool {
namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// One parallel_for call: indices are claimed from `next`; the last to finish
// sets `finished`, which the caller waits on (a 32-bit word, so the wait is a
// plain futex). Helpers hold the job by shared pointer, so one woken after
// the work ran out may still look at it once the caller is gone.
struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t count;
    std::atomic<std::size_t> next{0};  // each thread's last claim passes count by one
    std::atomic<std::size_t> done{0};
    std::atomic<std::uint32_t> finished{0};
    std::atomic<bool> caller_asleep{false};

    std::size_t unclaimed() const {
        const std::size_t n = next.load(std::memory_order_relaxed);
        return n < count ? count - n : 0;
    }

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            (*fn)(i);
            if (done.fetch_add(1) + 1 == count) {
                finished.store(1);
                if (caller_asleep.load()) finished.notify_all();
            }
        }
    }

    // The caller spins a little before sleeping: the bands still out are
    // short, and being woken costs about as much as waiting for them.
    void wait() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
        for (unsigned spins = 0; finished.load(std::memory_order_acquire) == 0; ++spins) {
            cpu_relax();
            if (spins % 256 == 255 && std::chrono::steady_clock::now() > give_up) break;
        }
        caller_asleep.store(true);
        while (finished.load() == 0) finished.wait(0);
    }
};

// Workers sleep each on its own word and are woken one at a time: on a
// virtual machine a wake-up costs the waker tens of microseconds, so waking
// every worker at once (a broadcast) cost the caller more than the work it
// shared out. The caller wakes up to three and starts; each worker that
// finds work left wakes two more, so most of the waking is done by helpers.
class Pool {
public:
    Pool() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        workers_.reserve(n);
        for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
        for (unsigned i = 0; i < n; ++i) {
            workers_[i]->thread = std::thread([this, i] { run(i); });
            pthread_setname_np(workers_[i]->thread.native_handle(), "rdp-codec");
        }
    }
    ~Pool() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        for (auto& w : workers_) {
            w->bell.fetch_add(1);
            w->bell.notify_one();
        }
        for (auto& w : workers_) w->thread.join();
    }

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard lock(m_);
            queue_.push_back(job);
        }
        for (std::size_t k = 0; k < std::min<std::size_t>(3, job->count - 1); ++k) wake_one();
    }
    std::size_t size() const { return workers_.size(); }

private:
    struct Worker {
        std::atomic<std::uint32_t> bell{0};
        std::thread thread;
    };

    void wake_one() {
        std::size_t i;
        {
            std::lock_guard lock(m_);
            if (idle_.empty()) return;
            i = idle_.back();
            idle_.pop_back();
        }
        workers_[i]->bell.fetch_add(1, std::memory_order_release);
        workers_[i]->bell.notify_one();
    }

    void run(std::size_t self) {
        Worker& me = *workers_[self];
        for (;;) {
            std::shared_ptr<Job> job;
            std::uint32_t rung = 0;
            {
                std::lock_guard lock(m_);
                if (stop_) return;
                while (!queue_.empty() && queue_.front()->unclaimed() == 0) queue_.pop_front();
                if (!queue_.empty()) {
                    job = queue_.front();
                } else {
                    idle_.push_back(self);
                    rung = me.bell.load(std::memory_order_acquire);
                }
            }
            if (!job) {
                me.bell.wait(rung, std::memory_order_acquire);
                continue;
            }
            // Two more each, so that all are up after a few hand-offs.
            for (int k = 0; k < 2 && job->unclaimed() > 1; ++k) wake_one();
            job->work();
        }
    }

    std::mutex m_;
    std::deque<std::shared_ptr<Job>> queue_;  // jobs that may have work left
    std::vector<std::size_t> idle_;           // workers asleep on their bell
    std::vector<std::unique_ptr<Worker>> workers_;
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
    p.submit(job);
    job->work();
    job->wait();
}

void populate(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t chunk = std::size_t(512) << 10;
    static std::atomic<bool> unsupported{false};
    if (size < chunk || unsupported.load(std::memory_order_relaxed)) return;
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (std::uintptr_t(data) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (std::uintptr_t(data) + size) & ~(page - 1);
    if (from >= to) return;
    // Whole 2 MiB blocks go one to a thread: where they are huge pages, the
    // first to fault one clears all of it, and others faulting it at the same
    // time would clear a page each only to throw it away.
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t hf = std::min(to, (from + huge - 1) & ~(huge - 1));
    const std::uintptr_t ht = std::max(hf, to & ~(huge - 1));
    const std::size_t head = (hf - from + chunk - 1) / chunk, blocks = (ht - hf) / huge;
    parallel_for(head + blocks + (to - ht + chunk - 1) / chunk, [&](std::size_t i) {
        std::uintptr_t a, b;
        if (i < head) {
            a = from + i * chunk, b = std::min(hf, a + chunk);
        } else if (i < head + blocks) {
            a = hf + (i - head) * huge, b = a + huge;
        } else {
            a = ht + (i - head - blocks) * chunk, b = std::min(to, a + chunk);
        }
        if (madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
            unsupported.store(true, std::memory_order_relaxed);
    });
#else
    (void)data;
    (void)size;
#endif
}

std::size_t size() { return started ? pool().size() : 0; }

}  // namespace velmora::rdp::codec_pool
