// The process-wide lifecycle registry: every component in start order, the
// phased start-up and the exit sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"

namespace velmora {

class AppRegistry;
struct WarmupFlag;

// Exit as a whole is bounded: component clean-up, then the OS-thread join,
// each within its share; the shell gives up waiting at kExitBound.
inline constexpr std::chrono::milliseconds kExitBound{2000};
inline constexpr std::chrono::milliseconds kExitComponentsBudget{1500};
inline constexpr std::chrono::milliseconds kExitJoinBudget{1900};

class SystemApp {
public:
    using AppPtr = std::shared_ptr<BaseApp>;
    using AppList = std::vector<AppPtr>;

    // A fresh, empty registry; copies share the same state.
    SystemApp();

    // Appends `app` under (order, app->phase()), after those registered before.
    void register_app(AppPtr app, std::int16_t order) const;

    // The walks: ascending order, then ascending phase, then registration order.
    std::map<std::int16_t, AppList> collect_core_by_phase() const;
    AppList collect_non_core() const;
    AppList sort_apps() const;

    bool exited() const;

    // Core components phase by phase, then the warm-up flag, then the non-core ones.
    boost::asio::awaitable<void> on_complete(std::shared_ptr<WarmupFlag> warmup) const;
    boost::asio::awaitable<void> start_core() const;
    boost::asio::awaitable<void> start_non_core() const;
    // Starts one component; a failure goes to stderr as "{} start failed: {}".
    // A FatalError passes through and ends the start-up.
    static boost::asio::awaitable<void> start_one(AppPtr app);

    // The exit clean-up, once per process: abort background tasks, every
    // component's on_exit in reverse start order, then join OS threads.
    boost::asio::awaitable<void> on_exit(std::chrono::milliseconds components_budget = kExitComponentsBudget,
                                         std::chrono::milliseconds total_budget = kExitJoinBudget) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The global registry: the first stored value stays.
void set_global(const SystemApp& app);
std::optional<SystemApp> try_global();

// The start-up step: wires the registry, makes it global and starts every
// component. Ends with "system ready".
boost::asio::awaitable<std::string> handle_app_setup(std::shared_ptr<WarmupFlag> warmup, AppRegistry& app);

}  // namespace velmora
