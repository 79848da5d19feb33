#include "base/runtime.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_handed.hpp"
#include "base/system/held_console.hpp"
#include "core/error.hpp"

namespace asio = boost::asio;

namespace velmora::block_cache {
// Gives this thread's cached blocks back to the C library. Defined by the
// program's operator new (app/block_cache.cpp); programs without it (the
// tests) have none.
[[gnu::weak]] void drain_this_thread() noexcept;
}  // namespace velmora::block_cache

namespace velmora::runtime {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

// A pool thread idle this long ends: a burst (the start-up's table loads) must
// not leave its threads behind for the life of the process.
constexpr auto kBlockingIdle = std::chrono::seconds(2);

// Blocking pool: grows on demand up to kBlockingMax threads; idle threads wait,
// and end after kBlockingIdle without work.
class BlockingPool {
public:
    void post(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        // Idle threads may not have taken earlier jobs yet: count those too,
        // or a second quick post would wait behind a long first job.
        if (jobs_.size() > static_cast<std::size_t>(idle_) && threads_ < kBlockingMax) {
            ++threads_;
            lock.unlock();
            try {
                start_thread("velmora-block", kThreadStack, [this] { loop(); }, true);
            } catch (...) {
                std::lock_guard again(mutex_);
                --threads_;
                if (threads_ == 0) throw;  // nobody would ever run the job
            }
            return;
        }
        lock.unlock();
        ready_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool work = ready_.wait_for(lock, kBlockingIdle, [this] { return !jobs_.empty(); });
            --idle_;
            if (!work) {
                if (--threads_ == 0) {
                    auto hooks = std::move(idle_hooks_);
                    idle_hooks_.clear();
                    lock.unlock();
                    std::erase_if(hooks, [](auto& hook) { return !hook(); });
                    lock.lock();
                    idle_hooks_.insert(idle_hooks_.end(), std::make_move_iterator(hooks.begin()),
                                       std::make_move_iterator(hooks.end()));
                    lock.unlock();
                    // The burst is over: each of its threads had an arena of
                    // its own, and their freed pages stay resident until
                    // trimmed. This thread's cached blocks go back first, or
                    // they would stay resident until a later trim.
                    if (block_cache::drain_this_thread) block_cache::drain_this_thread();
                    ::malloc_trim(0);
                }
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

public:
    void when_idle(std::function<bool()> hook) {
        std::lock_guard lock(mutex_);
        idle_hooks_.push_back(std::move(hook));
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::function<bool()>> idle_hooks_;
    int idle_ = 0;
    int threads_ = 0;
};

BlockingPool& pool() {
    static auto* p = new BlockingPool;  // lives until the process ends
    return *p;
}

}  // namespace

unsigned long start_thread(const std::string& name, std::size_t stack, std::function<void()> body,
                           bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        throw Error("failed to start " + name + " thread: " + std::strerror(rc));
    }
    return tid;
}

asio::io_context& io() {
    // Never destroyed: worker threads may still run while the process exits.
    // Held from its creation: work tracked and finished on it before the
    // workers start would otherwise take its count to zero, which stops the
    // context, and the workers' run() would return at once.
    // Its poller is made with it: made on the first timer or socket instead,
    // its descriptors appeared whenever some handler first needed one.
    static auto* ctx = [] {
        auto* made = new asio::io_context(kWorkers);
        new asio::executor_work_guard<asio::io_context::executor_type>(made->get_executor());
        { const asio::steady_timer poller_made(*made); }
        return made;
    }();
    return *ctx;
}

namespace {
std::atomic<int> running_workers{0};
}  // namespace

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kWorkers; ++i) {
            ++running_workers;
            start_thread("velmora-worker", kThreadStack, [] {
                io().run();
                --running_workers;
            }, true);
        }
    });
}

namespace {

// Runs `ctx` as run() does; the console lines its handlers logged go out
// each time none is left ready, before the thread waits. One poll runs what
// is ready and what that makes ready: each further one would ask the
// kernel's poller once more for nothing.
void run_releasing(asio::io_context& ctx) {
    for (;;) {
        ctx.poll();
        held_console::release_here();
        if (ctx.run_one() == 0) return;
    }
}

// A serving thread runs while its context has work: every executor handed out
// counts as work, so the thread ends with the last connection, socket.io
// session or timer made from it, and an idle program keeps none. It waits a
// second before it ends: a client that connects afresh for every request
// would otherwise start a thread for each.
struct Serving {
    static constexpr auto kLinger = std::chrono::seconds(1);

    std::mutex mu;
    std::array<asio::io_context*, kWorkers> contexts{};
    std::array<bool, kWorkers> running{};
    // Executors handed out per context: one handed after its run ended
    // leaves work that this thread, or a new one, must still run.
    std::array<std::uint64_t, kWorkers> handed{};
    unsigned next = 0;
    bool stopping = false;

    Serving() {
        // Never destroyed, as the workers' context.
        for (auto*& ctx : contexts) ctx = new asio::io_context(1);
    }

    void serve(unsigned i) {
        auto* ctx = contexts[i];
        const held_console::Holding held;
        std::unique_lock lock(mu);
        // The last run was the wait after the work ran out.
        bool lingered = false;
        for (;;) {
            auto seen = handed[i];
            lock.unlock();
            {
                // The wait is a timer of the context: what is handed meanwhile
                // wakes the thread once, through the context, as when it works.
                std::optional<asio::steady_timer> linger;
                if (lingered) {
                    linger.emplace(*ctx, kLinger);
                    linger->async_wait([](boost::system::error_code) {});
                }
                run_releasing(*ctx);
            }
            lock.lock();
            if (stopping) break;
            if (handed[i] != seen) lingered = false;
            else if (lingered) break;
            else lingered = true;
            ctx->restart();
        }
        running[i] = false;
        --running_workers;
    }
};

Serving& serving() {
    static auto* pool = new Serving;
    return *pool;
}

}  // namespace

asio::any_io_executor serving_executor() {
    auto& pool = serving();
    std::lock_guard lock(pool.mu);
    auto i = pool.next++ % kWorkers;
    auto* ctx = pool.contexts[i];
    asio::any_io_executor ex = asio::prefer(ctx->get_executor(), asio::execution::outstanding_work.tracked);
    ++pool.handed[i];
    if (!pool.running[i] && !pool.stopping) {
        // The last thread of this context has left run(): it may start again.
        ctx->restart();
        pool.running[i] = true;
        ++running_workers;
        start_thread("velmora-serve", kThreadStack, [&pool, i] { pool.serve(i); }, true);
    }
    return ex;
}

bool is_serving(const asio::any_io_executor& ex) {
    if (!ex) return false;
    auto* ctx = &asio::query(ex, asio::execution::context);
    const auto& contexts = serving().contexts;
    return std::find(contexts.begin(), contexts.end(), ctx) != contexts.end();
}

std::optional<asio::any_io_executor> serving_here() {
    for (auto* ctx : serving().contexts) {
        if (ctx->get_executor().running_in_this_thread()) return asio::any_io_executor(ctx->get_executor());
    }
    return std::nullopt;
}

void stop_for_exit() {
    io().stop();
    {
        auto& pool = serving();
        std::lock_guard lock(pool.mu);
        pool.stopping = true;
        for (auto* ctx : pool.contexts) ctx->stop();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_workers.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A thread still in a handler has not written its lines out.
    held_console::release_all();
}

void post_blocking(std::function<void()> fn) { pool().post(std::move(fn)); }

void when_blocking_idle(std::function<bool()> hook) { pool().when_idle(std::move(hook)); }

asio::awaitable<void> blocking_void(std::function<void()> fn) { return run_handed(post_blocking, std::move(fn)); }

asio::awaitable<void> run_handed(std::function<void(std::function<void()>)> post, std::function<void()> fn) {
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr err;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            using Handler = decltype(handler);
            auto held = std::make_shared<Handler>(std::move(handler));
            // The caller's context counts the job as work until it is back: a
            // context of its own (a test's) would otherwise run out of work,
            // end and be destroyed while the job still posts to it.
            using Back = decltype(asio::prefer(asio::get_associated_executor(*held, ex),
                                               asio::execution::outstanding_work.tracked));
            auto back = std::make_shared<Back>(
                asio::prefer(asio::get_associated_executor(*held, ex), asio::execution::outstanding_work.tracked));
            post([held, fn = std::move(fn), &err, back = std::move(back)]() mutable {
                try {
                    fn();
                } catch (...) {
                    err = std::current_exception();
                }
                asio::post(*back, [held]() mutable { (*held)(); });
                held.reset();
                back.reset();
            });
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
}

}  // namespace velmora::runtime
