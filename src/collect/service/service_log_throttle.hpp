// Lets a repeated log line of background work through once per key and
// interval, and at once when its message changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_app.hpp"

namespace velmora {

class LogThrottleService : public BaseApp {
public:
    static constexpr std::chrono::seconds kDefaultInterval{900};

    LogThrottleService();
    std::string_view name() const override { return "LogThrottleService"; }
    // Starts the sweep task "log-throttle-sweep".
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> on_exit() override;

    // True the first time for `key`, when `message` differs from the last
    // allowed one, or once the interval of the last allowed call has passed.
    bool allow(std::string key, std::string_view message) const { return allow_every(std::move(key), message, kDefaultInterval); }
    bool allow_every(std::string key, std::string_view message, std::chrono::nanoseconds interval) const;
    // Drops entries whose interval has run out (as if never seen).
    void sweep() const;
    std::size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
