// The framework application as plug-ins and schedulers see it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/system/app_registry.hpp"

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}
namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace velmora {

class AppRegistry;

// Shared warm-up flag: false until the core components have started.
// Registered in the AppRegistry before any plug-in is built.
struct WarmupFlag {
    std::atomic<bool> ready{false};
    // Why start-up stopped for good (the fatal page's text), or null. The gate
    // answers with it instead of "system warming up".
    std::atomic<std::shared_ptr<const std::string>> failed;
};

class Framework {
public:
    virtual ~Framework() = default;
    virtual AppRegistry& registry() = 0;
    // The parsed embedded configuration (data directory substituted).
    virtual const toml::table& config() const = 0;
    virtual boost::asio::io_context& io() = 0;
    // A scheduler runs as its own task on the runtime once the application is built.
    virtual void add_scheduler(std::function<boost::asio::awaitable<void>()> task) = 0;
};

// Static plug-in registration: plug-ins are built in registration order after
// logging is configured and before the component installers run.
using PluginBuild = void (*)(Framework&);
struct PluginEntry {
    const char* name;
    PluginBuild build;
};
std::vector<PluginEntry>& plugin_entries();

}  // namespace velmora

#define VELMORA_PLUGIN(name, build)                                                   \
    static const bool VELMORA_CAT(velmora_plugin_, __COUNTER__) = [] {                   \
        ::velmora::plugin_entries().push_back({name, build});                         \
        return true;                                                                  \
    }()
