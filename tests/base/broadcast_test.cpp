/*
 * One receiver follows a Broadcast with room for 2 values through its whole life: a send before
 * the subscription, a normal delivery, an overrun and the end of the channel. The receiver is a
 * coroutine that moves only while the io_context runs, so the sends between two runs pile up.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/broadcast.hpp"

namespace velmora {
namespace broadcast_test {

namespace asio = boost::asio;

TEST(BroadcastChannel, receivers_see_later_values_and_are_told_of_lag) {
    asio::io_context io;
    auto channel = std::make_unique<Broadcast<int>>(2);
    channel->send(0);  // before anyone subscribed: reaches nobody
    auto rx = channel->subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto got = co_await rx.recv();
            if (auto* v = std::get_if<int>(&got)) seen.push_back(std::to_string(*v));
            else if (auto* lag = std::get_if<BroadcastLagged>(&got)) seen.push_back("lag" + std::to_string(lag->missed));
            else {
                seen.push_back("closed");
                co_return;
            }
        }
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(5));  // the receiver now waits
    EXPECT_EQ(channel->send(1), 1u);
    io.run_for(std::chrono::milliseconds(5));
    // No run comes between these sends, so 4 and 5 remain and the next recv reports 2 missed.
    for (int v = 2; v <= 5; ++v) channel->send(v);  // 2 and 3 fall out of a room of 2
    // The receiver outlives the channel and must still get 4 and 5 before it is told of the close.
    channel.reset();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "lag2", "4", "5", "closed"}));
}

}  // namespace
}  // namespace velmora
