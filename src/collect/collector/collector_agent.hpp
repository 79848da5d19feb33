// The collector registry: protocol code -> collector. Jobs never name a
// collector; the registry picks it from the indicator's protocol.
#pragma once

#include <memory>
#include <vector>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class LogThrottleService;

class AgentCollector : public BaseApp {
public:
    explicit AgentCollector(std::shared_ptr<LogThrottleService> throttle);
    std::string_view name() const override { return "AgentCollector"; }

    // A later collector under the same code replaces the earlier one.
    void register_collector(std::shared_ptr<Collector> collector) const;
    // The collector of the context's protocol; Error "no collector for protocol {}".
    std::shared_ptr<Collector> resolve(const CollectContext& ctx) const;
    // Every registered collector's template, by ascending protocol code.
    std::vector<IndicatorArgTemplate> list_arg_template() const;
    Collector::Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx, bool manual) const;
    // Whether the context's collector shares one login among a target's
    // jobs; false when there is none.
    bool shares_session(const CollectContext& ctx) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<LogThrottleService> throttle_;
};

}  // namespace velmora
