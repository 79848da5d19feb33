// Runs every collection job again and again at its period. Jobs are grouped
// by target (job device and protocol) and, inside a target, by period; each
// period group is one task of the scheduler's own runner, which collects the
// group's members one after another, none keeping the next waiting longer
// than a tenth of a second unless they share one login. A member whose run
// went unanswered is collected apart, with every group's such members at
// once, by one task on the slow slots until it answers again; the others
// keep their period.
// Also writes the collection heartbeat and measures the boot gap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/base_app.hpp"
#include "collect/dto/collect_context.hpp"

namespace velmora {

class ConfigService;
class IntervalRunner;
class JobBase;

class JobScheduler : public BaseApp {
public:
    static constexpr std::int16_t kDefaultParallelism = 25;
    static constexpr std::int64_t kGapMinMs = 1'800'000;
    static constexpr std::chrono::seconds kHeartbeatPeriod{300};
    // How long `on_exit` waits for cancelled runs to end.
    static constexpr std::chrono::milliseconds kExitWait{2000};

    JobScheduler(std::shared_ptr<JobBase> job_base, std::shared_ptr<ConfigService> config);
    std::string_view name() const override { return "JobScheduler"; }
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> on_exit() override;

    // True when the job is now in its target's group of `period_secs`.
    boost::asio::awaitable<bool> add_job(CollectContext ctx, std::uint64_t period_secs) const;
    // Several jobs at once, each with its period: the groups they make have
    // them all from their first run. Whether each is now in its group.
    boost::asio::awaitable<std::vector<bool>> add_jobs(std::vector<std::pair<CollectContext, std::uint64_t>> jobs) const;
    boost::asio::awaitable<void> remove_job(const CollectContext& ctx, std::string job_id) const;

    // Brings the runner's slots to the stored `job_worker_parallelism` at once
    // (after a save of the setting); nothing before `start`.
    boost::asio::awaitable<void> apply_parallelism() const;
    // The runner, once started; for tests and benchmarks.
    std::shared_ptr<IntervalRunner> runner() const;

    // The collection gap measured at start, in ms; 0 when none.
    std::atomic<std::int64_t>& boot_gap() const;
    bool started() const;
    const std::shared_ptr<JobBase>& job_base() const { return job_base_; }
    // Groups and tasks, for tests and benchmarks.
    std::size_t group_count() const;
    std::size_t task_count() const;

    // Measures the gap since the last heartbeat (a step of `start`).
    boost::asio::awaitable<void> load_boot_gap() const;
    // Period of the scheduler's tasks; tests shorten it.
    void set_tick_for_tests(std::chrono::milliseconds per_second) const;

    struct State;

private:
    // The setting, or 25 when it is below 1 or there is no settings row.
    boost::asio::awaitable<std::int16_t> stored_parallelism() const;

    std::shared_ptr<State> state_;
    std::shared_ptr<JobBase> job_base_;
    std::shared_ptr<ConfigService> config_;
};

}  // namespace velmora
