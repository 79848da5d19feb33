/*
 * Picks the collector registered for a job's protocol and hands the collection over to it.
 * Collectors are registered into a map guarded by a shared mutex; lookups copy the `shared_ptr`
 * out, so no lock is held while a collection runs.
 */
#include "collect/collector/collector_agent.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "base/system/app_registry.hpp"
#include "collect/service/service_log_throttle.hpp"
#include "core/error.hpp"

namespace velmora {

// Held by pointer, so the const methods can still change the map.
struct AgentCollector::State {
    mutable std::shared_mutex mutex;
    std::map<std::int16_t, std::shared_ptr<Collector>> collectors;
};

AgentCollector::AgentCollector(std::shared_ptr<LogThrottleService> throttle)
    : state_(std::make_shared<State>()), throttle_(std::move(throttle)) {}

// A second collector for the same protocol replaces the first; collections already running keep
// the old one alive through their own pointer.
void AgentCollector::register_collector(std::shared_ptr<Collector> collector) const {
    auto code = collector->get_protocol();
    // Copied before the pointer is moved away, as the log line below still needs it.
    auto name = std::string(collector->collector_name());
    {
        std::unique_lock lock(state_->mutex);
        state_->collectors[code] = std::move(collector);
    }
    spdlog::info("[collect] 注册 collector [{}] protocol={}.", name, code);
}

std::shared_ptr<Collector> AgentCollector::resolve(const CollectContext& ctx) const {
    const auto code = ctx.protocol();
    {
        std::shared_lock lock(state_->mutex);
        auto it = state_->collectors.find(code);
        if (it != state_->collectors.end()) return it->second;
    }
    auto job_id = ctx.job_id();
    // Only the warning is throttled, per job; the error is thrown each time.
    if (throttle_->allow("collect.agent.protocol." + job_id, fmt::format("protocol={}", code))) {
        spdlog::warn("[collect] 未找到对应 protocol 的 collector protocol={} job_id={}", code, job_id);
    }
    throw Error(fmt::format("no collector for protocol {}", code));
}

std::vector<IndicatorArgTemplate> AgentCollector::list_arg_template() const {
    std::vector<IndicatorArgTemplate> out;
    {
        std::shared_lock lock(state_->mutex);
        // Runs under the shared lock, so `get_arg_template` must not register a collector: that
        // would deadlock.
        for (const auto& [code, c] : state_->collectors) out.push_back(c->get_arg_template());
    }
    // The map is ordered by registered code, the result by the template's own `protocol`; equal
    // ones keep the map's order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.protocol < b.protocol; });
    return out;
}

Collector::Task<std::vector<JobIndicatorValue>> AgentCollector::collection(const CollectContext& ctx,
                                                                           bool manual) const {
    auto collector = resolve(ctx);
    if (manual) co_return co_await collector->collection_manual(ctx);
    co_return co_await collector->collection(ctx);
}

// An unknown protocol gives false here, where `resolve` would throw.
bool AgentCollector::shares_session(const CollectContext& ctx) const {
    std::shared_lock lock(state_->mutex);
    auto it = state_->collectors.find(ctx.protocol());
    return it != state_->collectors.end() && it->second->shares_session();
}

VELMORA_COMPONENT(AgentCollector, 200, [](AppRegistry& app) {
    return std::make_shared<AgentCollector>(app.require<LogThrottleService>());
});

}  // namespace velmora
