#include "collect/job/job_base.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

bool UnansweredMembers::take_turn(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(job_id);
    if (it == entries_.end()) return true;
    if (!it->second.answered || Clock::now() < it->second.next) return false;
    entries_.erase(it);
    return true;
}

void UnansweredMembers::set_apart(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(job_id, Entry{false, Clock::now() + period_});
}

void UnansweredMembers::answered(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(job_id, Entry{true, Clock::now() + period_});
}

std::vector<std::string> UnansweredMembers::due() {
    std::vector<std::string> out;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_) {
        if (!e.answered && e.next <= now) out.push_back(id);
    }
    return out;
}

std::size_t UnansweredMembers::unanswered() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.answered; }));
}

void UnansweredMembers::forget(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(job_id);
}

asio::awaitable<bool> JobBase::collect_member(const CollectContext& ctx) const {
    // As run_once, without the copies it would hand back.
    const auto began = std::chrono::steady_clock::now();
    auto outcome = co_await collect_once(ctx, false);
    const bool failed = outcome.error || std::any_of(outcome.values.begin(), outcome.values.end(),
                                                     [](const JobIndicatorValue& v) { return !v.success; });
    const bool unanswered = failed && std::chrono::steady_clock::now() - began >= kUnanswered;
    co_await callback_->do_call_back(ctx, std::move(outcome));
    co_return unanswered;
}

asio::awaitable<bool> JobBase::execute_group(JobModel::Members members, std::shared_ptr<UnansweredMembers> apart) const {
    auto contexts = members.get();
    bool set_apart = false;
    for (const auto& ctx : contexts) {
        if (!ctx.enabled()) continue;
        auto job_id = ctx.job_id();
        if (!apart->take_turn(job_id)) continue;
        try {
            const bool unanswered = co_await collect_member(ctx);
            if (unanswered) {
                apart->set_apart(job_id);
                set_apart = true;
            }
        } catch (const std::exception& e) {
            if (cancelled(e)) throw;
            // Logged and stored already; the next member runs.
        }
    }
    co_return set_apart;
}

asio::awaitable<void> JobBase::execute_apart(JobModel::Members members, std::shared_ptr<UnansweredMembers> apart) const {
    auto due = apart->due();
    if (due.empty()) co_return;
    std::sort(due.begin(), due.end());
    auto contexts = members.get();
    auto ex = co_await asio::this_coro::executor;
    auto one = [](const JobBase* self, CollectContext ctx, std::shared_ptr<UnansweredMembers> apart) -> asio::awaitable<void> {
        auto job_id = ctx.job_id();
        try {
            const bool unanswered = co_await self->collect_member(ctx);
            if (unanswered) apart->set_apart(job_id);
            else apart->answered(job_id);
        } catch (const std::exception& e) {
            if (cancelled(e)) throw;
            apart->set_apart(job_id);  // its period counts from this run all the same
        }
    };
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    for (auto& ctx : contexts) {
        auto job_id = ctx.job_id();
        if (!std::binary_search(due.begin(), due.end(), job_id)) continue;
        // A disabled member is skipped by the group too, and runs with it once enabled again.
        if (!ctx.enabled()) apart->forget(job_id);
        else ops.push_back(asio::co_spawn(ex, one(this, std::move(ctx), apart), asio::deferred));
    }
    if (ops.empty()) co_return;
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Cancelled with its task: what the members were doing went with it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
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
