#include "platform/desktop/main_thread.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// How long the caller's worker watches for the answer before it suspends. The
// main thread usually answers within microseconds of its wake; suspending costs
// a second wake between threads (the post back to a sleeping worker), which on
// a virtual machine is the larger part of a round trip.
constexpr std::chrono::microseconds kWatch{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One call's meeting point between the main thread and the caller: the caller
// either finds it done while it watches, or parks its resumption in it, which
// the main thread then posts.
struct MainCall {
    enum State : int { waiting, parked, done };

    std::atomic<int> state{waiting};
    std::exception_ptr error;        // written before `done`
    std::function<void()> resume;    // written before `parked`

    void finish(std::exception_ptr failure) {
        error = std::move(failure);
        if (state.exchange(done, std::memory_order_acq_rel) == parked) std::exchange(resume, nullptr)();
    }
};

// The task as queued: ends its call once, when run, refused or dropped unrun.
struct MainTask {
    MainTask(std::shared_ptr<MainCall> call, std::function<void()> fn) : call(std::move(call)), fn(std::move(fn)) {}
    MainTask(const MainTask&) = delete;
    MainTask& operator=(const MainTask&) = delete;
    ~MainTask() {
        if (call) end(std::make_exception_ptr(Error("main thread dropped the task")));
    }

    void run() {
        std::exception_ptr failure;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        end(std::move(failure));
    }
    void end(std::exception_ptr failure) {
        if (auto c = std::move(call)) c->finish(std::move(failure));
    }

    std::shared_ptr<MainCall> call;
    std::function<void()> fn;
};

}  // namespace

asio::awaitable<void> on_main_void(DesktopShell& shell, std::function<void()> fn) {
    auto call = std::make_shared<MainCall>();
    {
        auto task = std::make_shared<MainTask>(call, std::move(fn));
        try {
            shell.run_on_main([task] { task->run(); });
        } catch (...) {
            task->end(std::current_exception());
        }
    }
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (call->state.load(std::memory_order_acquire) != MainCall::done &&
           std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i) cpu_relax();
    }
    if (call->state.load(std::memory_order_acquire) != MainCall::done) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                using Handler = decltype(handler);
                auto back = asio::get_associated_executor(handler, ex);
                auto held = std::make_shared<Handler>(std::move(handler));
                call->resume = [held, back] { asio::post(back, [held]() mutable { (*held)(); }); };
                int expected = MainCall::waiting;
                // Answered since the last look: nobody else will post.
                if (!call->state.compare_exchange_strong(expected, MainCall::parked, std::memory_order_acq_rel)) {
                    std::exchange(call->resume, nullptr)();
                }
            },
            asio::use_awaitable);
    }
    if (call->error) std::rethrow_exception(call->error);
}

}  // namespace velmora
