// Runs collection jobs: resolves the collector, collects, logs a failure
// through the throttle and hands the outcome to the result callback.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base_app.hpp"
#include "base/sync.hpp"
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

// The members of one period group whose last run went unanswered. They are
// collected apart from the others, all at once, until a run of theirs
// answers, so that a member that times out never holds back its siblings;
// each member still waits its period between two of its own runs.
class UnansweredMembers {
public:
    using Clock = std::chrono::steady_clock;

    explicit UnansweredMembers(Clock::duration period) : period_(period) {}

    // True when a run of the group collects the member now: it is not set
    // apart, or it has answered again and its period since its last run is up.
    bool take_turn(const std::string& job_id);
    // The member's run went unanswered: collected apart from now on, next
    // one period from now.
    void set_apart(const std::string& job_id);
    // The member's run apart answered: back with the group once its period is up.
    void answered(const std::string& job_id);
    // Of the members set apart, the ones whose period is up.
    std::vector<std::string> due();
    // The target left a member unanswered: every member set apart and
    // still unanswered waits one period from now.
    void defer_unanswered();
    // Members set apart whose runs still go unanswered.
    std::size_t unanswered() const;
    void forget(const std::string& job_id);
    // Held by each collection of a group whose members share one login, in
    // the group's run and apart alike: one login attempt at a time.
    AsyncMutex& login() { return login_; }

private:
    AsyncMutex login_;
    struct Entry {
        bool answered = false;
        Clock::time_point next;
    };
    mutable std::mutex mutex_;
    const Clock::duration period_;
    std::unordered_map<std::string, Entry> entries_;
};

// What a group's run did: whether a member was set apart, and when every
// member had begun and all had ended but those still waited for beyond the
// hold-back; the group's period counts from then.
struct GroupRun {
    bool set_apart = false;
    std::chrono::steady_clock::time_point settled;
};

// Runs the coroutines at once on `ex` until the last has ended; cancelled
// with its caller, they are too, and it ends as cancelled.
boost::asio::awaitable<void> run_all(boost::asio::any_io_executor ex, std::vector<boost::asio::awaitable<void>> runs);

class JobBase : public BaseApp {
public:
    JobBase(std::shared_ptr<AgentCollector> agent, std::shared_ptr<DefaultJobCallBack> callback,
            std::shared_ptr<LogThrottleService> throttle)
        : agent_(std::move(agent)), callback_(std::move(callback)), throttle_(std::move(throttle)) {}
    std::string_view name() const override { return "JobBase"; }

    // A failed collection that took this long is a target that did not answer.
    static constexpr std::chrono::seconds kUnanswered{5};
    // The longest a member of a group keeps the next one waiting, unless
    // the members share one login. Short, as each member waited out shifts
    // the group's later members, and so its period, once.
    static constexpr std::chrono::milliseconds kHoldBack{100};

    // The enabled members of a group, one after another, on a copy of the
    // list, but those collected apart; a member still collecting after
    // kHoldBack goes on beside the next ones, and the run ends with the last
    // of them. A member that fails without an answer (kUnanswered) is set
    // apart.
    boost::asio::awaitable<GroupRun> execute_group(JobModel::Members members, std::shared_ptr<UnansweredMembers> apart) const;
    // The members set apart whose period is up, all at once; one after
    // another where they share one login, where the first left unanswered
    // stands for the rest until the target answers.
    boost::asio::awaitable<void> execute_apart(JobModel::Members members, std::shared_ptr<UnansweredMembers> apart) const;
    // The samples (copies taken before the callback) or Error with the text;
    // Error too when the samples' alert row could not be written.
    boost::asio::awaitable<std::vector<JobIndicatorValue>> run_once(const CollectContext& ctx, bool manual) const;
    boost::asio::awaitable<CollectOutcome> collect_once(const CollectContext& ctx, bool manual) const;

private:
    // One member's collection and callback; true when it went unanswered.
    boost::asio::awaitable<bool> collect_member(const CollectContext& ctx) const;
    // A member set apart runs and its outcome is recorded; true when the target
    // left it unanswered. A failure sets it apart again without counting as that.
    boost::asio::awaitable<bool> run_set_apart(CollectContext ctx, std::shared_ptr<UnansweredMembers> apart) const;

    std::shared_ptr<AgentCollector> agent_;
    std::shared_ptr<DefaultJobCallBack> callback_;
    std::shared_ptr<LogThrottleService> throttle_;
};

}  // namespace velmora
