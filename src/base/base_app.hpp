// The lifecycle contract of every long-lived component.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

namespace velmora {

// A component starts once by phase and cleans up once at exit. `start` and
// `on_exit` report failures by throwing `Error`; a `FatalError` ends start-up.
class BaseApp {
public:
    virtual ~BaseApp() = default;
    virtual std::int16_t phase() const { return 200; }
    virtual bool is_core() const { return true; }
    virtual std::string_view name() const { return "unknown"; }
    virtual boost::asio::awaitable<void> start();
    virtual boost::asio::awaitable<void> on_exit();
};

}  // namespace velmora
