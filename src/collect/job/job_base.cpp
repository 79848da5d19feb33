#include "collect/job/job_base.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/system/app_registry.hpp"
#include "collect/alert/alert_evaluator.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "collect/service/service_log_throttle.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
// A run cancelled with its task is no collection result: it goes up.
bool cancelled(const std::exception& e) {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}
}  // namespace

asio::awaitable<std::optional<std::string>> DefaultJobCallBack::do_call_back(const CollectContext& ctx,
                                                                            CollectOutcome outcome) const {
    // The job id is only for the logs: read when a line may be written.
    std::optional<std::string> job_id_text;
    auto job_id = [&]() -> const std::string& {
        if (!job_id_text) job_id_text = ctx.job_id();
        return *job_id_text;
    };
    if (outcome.error) {
        if (throttle_->allow("collect.callback.error." + job_id(), *outcome.error)) {
            spdlog::debug("[collect] job_id={} error={}", job_id(), *outcome.error);
        }
        outcome.values.clear();
        outcome.values.push_back(ctx.new_value(std::nullopt, false, *outcome.error));
    }
    if (!outcome.values.empty()) {
        try {
            co_await values_->push_all(outcome.values);
        } catch (const std::exception& e) {
            if (throttle_->allow("collect.callback.push." + job_id(), e.what())) {
                spdlog::warn("[collect] job_id={} push value failed: {}", job_id(), e.what());
            }
        }
    }
    std::optional<std::string> alert_failure;
    try {
        co_await alerts_->evaluate_all(ctx, outcome.values);
    } catch (const AlertWriteError& e) {
        alert_failure = e.what();  // logged once per episode by the evaluator
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        if (throttle_->allow("collect.callback.alert." + job_id(), e.what())) {
            spdlog::warn("[collect] job_id={} evaluate alert failed: {}", job_id(), e.what());
        }
    }
    try {
        values_->notify_metric(ctx.job_device_id(), ctx.job_indicator_id());
    } catch (const std::exception& e) {
        if (throttle_->allow("collect.callback.notify." + job_id(), e.what())) {
            spdlog::warn("[collect] job_id={} notify metric failed: {}", job_id(), e.what());
        }
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[collect] job_id={} values={}", job_id(), outcome.values.size());
    }
    co_return alert_failure;
}

asio::awaitable<CollectOutcome> JobBase::collect_once(const CollectContext& ctx, bool manual) const {
    CollectOutcome outcome;
    try {
        outcome.values = co_await agent_->collection(ctx, manual);
        co_return outcome;
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        outcome.error = e.what();
    }
    auto job_id = ctx.job_id();
    if (throttle_->allow("collect.job_base." + job_id, *outcome.error)) {
        spdlog::error("[collect] job_id={} collection error: {}", job_id, *outcome.error);
    }
    co_return outcome;
}

asio::awaitable<std::vector<JobIndicatorValue>> JobBase::run_once(const CollectContext& ctx, bool manual) const {
    auto outcome = co_await collect_once(ctx, manual);
    auto error = outcome.error;
    auto values = outcome.values;
    auto alert_failure = co_await callback_->do_call_back(ctx, std::move(outcome));
    if (error) throw Error(*error);
    if (alert_failure) throw Error(*alert_failure);
    co_return values;
}

asio::awaitable<bool> JobBase::execute_group(JobModel::Members members) const {
    auto contexts = members.get();
    bool unanswered = false;
    for (const auto& ctx : contexts) {
        if (!ctx.enabled()) continue;
        try {
            // As run_once, without the copies it would hand back.
            const auto began = std::chrono::steady_clock::now();
            auto outcome = co_await collect_once(ctx, false);
            const bool failed = outcome.error || std::any_of(outcome.values.begin(), outcome.values.end(),
                                                             [](const JobIndicatorValue& v) { return !v.success; });
            if (failed && std::chrono::steady_clock::now() - began >= kUnanswered) unanswered = true;
            co_await callback_->do_call_back(ctx, std::move(outcome));
        } catch (const std::exception& e) {
            if (cancelled(e)) throw;
            // Logged and stored already; the next member runs.
        }
    }
    co_return unanswered;
}

VELMORA_COMPONENT(DefaultJobCallBack, 200, [](AppRegistry& app) {
    return std::make_shared<DefaultJobCallBack>(app.require<AlertEvaluator>(), app.require<LogThrottleService>(),
                                                app.require<JobIndicatorValueService>());
});
VELMORA_COMPONENT(JobBase, 200, [](AppRegistry& app) {
    return std::make_shared<JobBase>(app.require<AgentCollector>(), app.require<DefaultJobCallBack>(),
                                     app.require<LogThrottleService>());
});

}  // namespace velmora
