// Runs collection jobs: resolves the collector, collects, logs a failure
// through the throttle and hands the outcome to the result callback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "collect/dto/collect_context.hpp"

namespace velmora {

class AgentCollector;
class AlertEvaluator;
class JobIndicatorValueService;
class LogThrottleService;

// What one collection gave: samples, or the error's text.
struct CollectOutcome {
    std::vector<JobIndicatorValue> values;
    std::optional<std::string> error;
};

// Every finished collection ends here: stores the samples (an error becomes
// one failed sample), runs the alert rule and pushes the metric event. Never
// fails; the text of an alert row that could not be written is its answer.
class DefaultJobCallBack : public BaseApp {
public:
    DefaultJobCallBack(std::shared_ptr<AlertEvaluator> alerts, std::shared_ptr<LogThrottleService> throttle,
                       std::shared_ptr<JobIndicatorValueService> values)
        : alerts_(std::move(alerts)), throttle_(std::move(throttle)), values_(std::move(values)) {}
    std::string_view name() const override { return "DefaultJobCallBack"; }

    boost::asio::awaitable<std::optional<std::string>> do_call_back(const CollectContext& ctx,
                                                                    CollectOutcome outcome) const;

private:
    std::shared_ptr<AlertEvaluator> alerts_;
    std::shared_ptr<LogThrottleService> throttle_;
    std::shared_ptr<JobIndicatorValueService> values_;
};

class JobBase : public BaseApp {
public:
    JobBase(std::shared_ptr<AgentCollector> agent, std::shared_ptr<DefaultJobCallBack> callback,
            std::shared_ptr<LogThrottleService> throttle)
        : agent_(std::move(agent)), callback_(std::move(callback)), throttle_(std::move(throttle)) {}
    std::string_view name() const override { return "JobBase"; }

    // A failed collection that took this long is a target that did not answer.
    static constexpr std::chrono::seconds kUnanswered{5};

    // The enabled members of a group, one after another, on a copy of the
    // list; true when one of them failed without an answer (kUnanswered).
    boost::asio::awaitable<bool> execute_group(JobModel::Members members) const;
    // The samples (copies taken before the callback) or Error with the text;
    // Error too when the samples' alert row could not be written.
    boost::asio::awaitable<std::vector<JobIndicatorValue>> run_once(const CollectContext& ctx, bool manual) const;
    boost::asio::awaitable<CollectOutcome> collect_once(const CollectContext& ctx, bool manual) const;

private:
    std::shared_ptr<AgentCollector> agent_;
    std::shared_ptr<DefaultJobCallBack> callback_;
    std::shared_ptr<LogThrottleService> throttle_;
};

}  // namespace velmora
