#include "platform/desktop/main_thread.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The caller's resumption: posted once, by the task when it has run or by
// the last holder when the task was dropped unrun.
template <class Handler, class Executor>
struct MainReply {
    MainReply(Handler h, Executor ex, std::exception_ptr& error) : handler(std::move(h)), ex(ex), error(error) {}
    ~MainReply() { complete(std::make_exception_ptr(Error("main thread dropped the task"))); }

    void complete(std::exception_ptr failure) {
        if (done.exchange(true)) return;
        error = failure;
        auto hex = asio::get_associated_executor(handler, ex);
        asio::post(hex, [h = std::move(handler)]() mutable { h(); });
    }

    Handler handler;
    Executor ex;
    std::exception_ptr& error;  // in the suspended caller's frame
    std::atomic<bool> done{false};
};

}  // namespace

asio::awaitable<void> on_main_void(DesktopShell& shell, std::function<void()> fn) {
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr error;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            using Reply = MainReply<decltype(handler), decltype(ex)>;
            auto reply = std::make_shared<Reply>(std::move(handler), ex, error);
            try {
                shell.run_on_main([reply, fn = std::move(fn)] {
                    std::exception_ptr failure;
                    try {
                        fn();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    reply->complete(failure);
                });
            } catch (...) {
                reply->complete(std::current_exception());
            }
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
}

}  // namespace velmora
