#include "collect/job/job_base.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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

asio::awaitable<void> run_all(asio::any_io_executor ex, std::vector<asio::awaitable<void>> runs) {
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(runs.size());
    for (auto& r : runs) ops.push_back(asio::co_spawn(ex, std::move(r), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Cancelled with its caller: what they were doing went with it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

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

void UnansweredMembers::defer_unanswered() {
    const auto next = Clock::now() + period_;
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_) {
        if (!e.answered) e.next = next;
    }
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

namespace {
// The turns of one group run's members: member i starts once member i-1 has
// ended or, when there is a hold-back, has held it back that long, whichever
// comes first. Used on the run's own executor only.
class MemberTurns {
public:
    using Clock = std::chrono::steady_clock;

    MemberTurns(const asio::any_io_executor& ex, std::size_t n, std::optional<Clock::duration> hold_back)
        : hold_back_(hold_back), open_(n, false), settled_(Clock::now()) {
        gates_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) gates_.emplace_back(ex, Clock::time_point::max());
        if (n > 0) open_[0] = true;
    }
    asio::awaitable<void> wait(std::size_t i) {
        while (!open_[i]) {
            boost::system::error_code ec;
            co_await gates_[i].async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            if (!ec) break;  // held back long enough
        }
        open_[i] = true;
    }
    // Member i has begun: the next one starts at the latest one hold-back from now.
    Clock::time_point began(std::size_t i) {
        const auto now = Clock::now();
        settled_ = std::max(settled_, now);
        if (hold_back_ && i + 1 < gates_.size() && !open_[i + 1]) gates_[i + 1].expires_after(*hold_back_);
        return now;
    }
    void ended(std::size_t i, Clock::time_point began) {
        const auto now = Clock::now();
        if (!hold_back_ || now - began <= *hold_back_) settled_ = std::max(settled_, now);
        if (i + 1 >= gates_.size() || open_[i + 1]) return;
        open_[i + 1] = true;
        gates_[i + 1].cancel();
    }
    // When every member had begun and all but the stragglers had ended.
    Clock::time_point settled() const { return settled_; }

private:
    const std::optional<Clock::duration> hold_back_;
    std::vector<asio::steady_timer> gates_;
    std::vector<bool> open_;
    Clock::time_point settled_;
};
}  // namespace

asio::awaitable<GroupRun> JobBase::execute_group(JobModel::Members members,
                                                 std::shared_ptr<UnansweredMembers> apart) const {
    std::vector<CollectContext> turn;
    for (auto& ctx : members.get()) {
        if (ctx.enabled() && apart->take_turn(ctx.job_id())) turn.push_back(std::move(ctx));
    }
    if (turn.empty()) co_return GroupRun{false, std::chrono::steady_clock::now()};
    auto ex = co_await asio::this_coro::executor;
    // Members that share one login wait for each other whatever it takes.
    const bool shared = agent_->shares_session(turn.front());
    std::optional<std::chrono::steady_clock::duration> hold_back;
    if (!shared) hold_back = kHoldBack;
    auto turns = std::make_shared<MemberTurns>(ex, turn.size(), hold_back);
    auto set_apart = std::make_shared<bool>(false);
    // Members run one after another unless one keeps the next waiting: a
    // member that is still waiting for an answer after the hold-back runs on
    // beside the next ones, and the run ends when the last of them has.
    auto one = [](const JobBase* self, CollectContext ctx, std::size_t i, std::shared_ptr<MemberTurns> turns,
                  std::shared_ptr<UnansweredMembers> apart, std::shared_ptr<bool> set_apart,
                  bool shared) -> asio::awaitable<void> {
        co_await turns->wait(i);
        // Not beside a run of the members set apart either.
        AsyncMutex::Guard login;
        if (shared) login = co_await apart->login().lock();
        struct Ended {
            MemberTurns& turns;
            std::size_t i;
            MemberTurns::Clock::time_point began;
            ~Ended() { turns.ended(i, began); }
        } ended{*turns, i, turns->began(i)};
        auto job_id = ctx.job_id();
        try {
            const bool unanswered = co_await self->collect_member(ctx);
            if (unanswered) {
                apart->set_apart(job_id);
                *set_apart = true;
            }
        } catch (const std::exception& e) {
            if (cancelled(e)) throw;
            // Logged and stored already; the next member runs.
        }
    };
    std::vector<asio::awaitable<void>> runs;
    runs.reserve(turn.size());
    for (std::size_t i = 0; i < turn.size(); ++i) runs.push_back(one(this, std::move(turn[i]), i, turns, apart, set_apart, shared));
    co_await run_all(ex, std::move(runs));
    co_return GroupRun{*set_apart, turns->settled()};
}

asio::awaitable<bool> JobBase::run_set_apart(CollectContext ctx, std::shared_ptr<UnansweredMembers> apart) const {
    auto job_id = ctx.job_id();
    bool unanswered = false;
    try {
        unanswered = co_await collect_member(ctx);
    } catch (const std::exception& e) {
        if (cancelled(e)) throw;
        apart->set_apart(job_id);  // its period counts from this run all the same
        co_return false;
    }
    if (unanswered) apart->set_apart(job_id);
    else apart->answered(job_id);
    co_return unanswered;
}

asio::awaitable<void> JobBase::execute_apart(JobModel::Members members, std::shared_ptr<UnansweredMembers> apart) const {
    auto due = apart->due();
    if (due.empty()) co_return;
    std::sort(due.begin(), due.end());
    auto contexts = members.get();
    auto ex = co_await asio::this_coro::executor;
    auto one = [](const JobBase* self, CollectContext ctx, std::shared_ptr<UnansweredMembers> apart) -> asio::awaitable<void> {
        (void)co_await self->run_set_apart(std::move(ctx), std::move(apart));
    };
    std::vector<CollectContext> turn;
    for (auto& ctx : contexts) {
        auto job_id = ctx.job_id();
        if (!std::binary_search(due.begin(), due.end(), job_id)) continue;
        // A disabled member is skipped by the group too, and runs with it once enabled again.
        if (!ctx.enabled()) apart->forget(job_id);
        else turn.push_back(std::move(ctx));
    }
    if (turn.empty()) co_return;
    if (agent_->shares_session(turn.front())) {
        // One login, one attempt at a time: the first member the target
        // leaves unanswered probes for all of them, and the rest wait their
        // next turn; once it answers, the others follow it.
        for (auto& ctx : turn) {
            auto login = co_await apart->login().lock();
            if (!co_await run_set_apart(std::move(ctx), apart)) continue;
            apart->defer_unanswered();
            break;
        }
        co_return;
    }
    std::vector<asio::awaitable<void>> runs;
    for (auto& ctx : turn) runs.push_back(one(this, std::move(ctx), apart));
    co_await run_all(ex, std::move(runs));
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
