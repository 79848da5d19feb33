// A component whose on_exit never ends, linked only into a test build of the program.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/system/app_registry.hpp"

namespace velmora::test {

struct HangOnExit : BaseApp {
    std::string_view name() const override { return "HangOnExit"; }
    boost::asio::awaitable<void> on_exit() override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

VELMORA_COMPONENT(HangOnExit, 500, [](AppRegistry&) { return std::make_shared<HangOnExit>(); });

}  // namespace velmora::test
