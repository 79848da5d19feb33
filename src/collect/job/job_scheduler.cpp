#include "collect/job/job_scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "collect/job/interval_runner.hpp"
#include "collect/job/job_base.hpp"
#include "core/error.hpp"
#include "core/time_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// A group's members set apart (their runs went unanswered).
struct ApartLane {
    explicit ApartLane(std::chrono::milliseconds period) : members(std::make_shared<UnansweredMembers>(period)) {}
    std::shared_ptr<UnansweredMembers> members;
    bool open = false;                // on the slow lane's list; guarded by SlowLane::mutex
    std::atomic<bool> closed{false};  // the group is gone
};

struct PeriodGroup {
    JobModel job;
    std::optional<std::string> task_id;
    std::shared_ptr<ApartLane> lane;
};

// One target's groups; `lock` serialises every add and removal of its jobs.
struct JobTargetGroups {
    AsyncMutex lock;
    std::mutex map_mutex;  // guards `groups` for single look-ups only
    std::map<std::uint64_t, std::shared_ptr<PeriodGroup>> groups;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

struct SlowLane;

struct LaneRun {
    std::shared_ptr<JobBase> job_base;
    JobModel::Members members;
    std::shared_ptr<ApartLane> lane;
    std::weak_ptr<IntervalRunner> runner;
    std::shared_ptr<SlowLane> slow;
    std::chrono::milliseconds tick;
};

// One task on the slow slots for the members set apart of every group: a
// run collects all of them whose period is up at once, so that however many
// groups have such members they take one slow slot and a time-out's wait,
// not one each after another.
struct SlowLane {
    std::mutex mutex;  // guards the three below and the lanes' `open`
    std::vector<LaneRun> lanes;
    std::optional<std::string> task_id;
    bool closed = false;  // the scheduler is stopping: no task is started again
};

asio::awaitable<bool> run_slow(std::shared_ptr<SlowLane> slow);

// Puts the group's lane on the slow lane's list, and starts its task unless
// it runs already.
void open_lane(const LaneRun& run) {
    auto runner = run.runner.lock();
    if (!runner) return;
    std::lock_guard lock(run.slow->mutex);
    if (run.slow->closed || run.lane->closed || run.lane->open) return;
    run.lane->open = true;
    run.slow->lanes.push_back(run);
    if (run.slow->task_id) return;
    // The task looks for members whose period is up every few seconds, so
    // members set apart at different moments each keep their own period.
    run.slow->task_id = runner->add(run.tick, IntervalRunner::Action([slow = run.slow] { return run_slow(slow); }));
}

asio::awaitable<bool> run_slow(std::shared_ptr<SlowLane> slow) {
    std::vector<LaneRun> lanes;
    {
        std::lock_guard lock(slow->mutex);
        lanes = slow->lanes;
    }
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::awaitable<void>> runs;
    for (const auto& run : lanes) {
        if (!run.lane->closed) runs.push_back(run.job_base->execute_apart(run.members, run.lane->members));
    }
    if (!runs.empty()) co_await run_all(ex, std::move(runs));
    // Groups gone, or whose members all answered again, leave the list; a
    // member set apart after this comes back through open_lane.
    std::lock_guard lock(slow->mutex);
    std::erase_if(slow->lanes, [](const LaneRun& run) {
        const bool leaves = run.lane->closed || run.lane->members->unanswered() == 0;
        if (leaves) run.lane->open = false;
        return leaves;
    });
    co_return true;  // on the slow slots
}

asio::awaitable<IntervalRunner::RunEnd> run_group(LaneRun run) {
    const auto done = co_await run.job_base->execute_group(run.members, run.lane->members);
    if (done.set_apart) open_lane(run);
    // Its unanswered members went apart; the stragglers it waited for at its
    // end do not push back its next run.
    co_return IntervalRunner::RunEnd{false, done.settled};
}

}  // namespace

struct JobScheduler::State {
    std::mutex mutex;  // guards `runner` once set, and `jobs`
    std::shared_ptr<IntervalRunner> runner;
    std::unordered_map<std::string, std::shared_ptr<JobTargetGroups>> jobs;
    std::atomic<std::int64_t> boot_gap{0};
    std::atomic<std::int64_t> ms_per_second{1000};
    std::shared_ptr<SlowLane> slow = std::make_shared<SlowLane>();

    std::shared_ptr<IntervalRunner> get_runner() {
        std::lock_guard lock(mutex);
        return runner;
    }
};

JobScheduler::JobScheduler(std::shared_ptr<JobBase> job_base, std::shared_ptr<ConfigService> config)
    : state_(std::make_shared<State>()), job_base_(std::move(job_base)), config_(std::move(config)) {}

std::atomic<std::int64_t>& JobScheduler::boot_gap() const { return state_->boot_gap; }
bool JobScheduler::started() const { return state_->get_runner() != nullptr; }
void JobScheduler::set_tick_for_tests(std::chrono::milliseconds per_second) const {
    state_->ms_per_second = per_second.count();
}

std::size_t JobScheduler::group_count() const {
    std::vector<std::shared_ptr<JobTargetGroups>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [k, t] : state_->jobs) targets.push_back(t);
    }
    std::size_t n = 0;
    for (auto& t : targets) {
        std::lock_guard lock(t->map_mutex);
        n += t->groups.size();
    }
    return n;
}

std::shared_ptr<IntervalRunner> JobScheduler::runner() const { return state_->get_runner(); }

std::size_t JobScheduler::task_count() const {
    auto runner = state_->get_runner();
    return runner ? runner->task_count() : 0;
}

asio::awaitable<void> JobScheduler::load_boot_gap() const {
    auto row = co_await config_->select_config();
    if (!row || row->job_heartbeat_at <= 0) co_return;
    auto gap = time_util::now_millis() - row->job_heartbeat_at;
    if (gap >= kGapMinMs) {
        state_->boot_gap = gap;
        spdlog::info("[collect] 采集中断 {}ms", gap);
    }
}

asio::awaitable<std::int16_t> JobScheduler::stored_parallelism() const {
    if (auto row = co_await config_->select_config(); row && row->job_worker_parallelism >= 1) {
        co_return row->job_worker_parallelism;
    }
    co_return kDefaultParallelism;
}

asio::awaitable<void> JobScheduler::apply_parallelism() const {
    auto parallelism = co_await stored_parallelism();
    auto runner = state_->get_runner();
    if (!runner || runner->parallelism() == static_cast<std::size_t>(parallelism)) co_return;
    runner->set_parallelism(static_cast<std::size_t>(parallelism));
    spdlog::info("[collect] parallelism={}", parallelism);
}

asio::awaitable<void> JobScheduler::start() {
    auto parallelism = co_await stored_parallelism();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->runner) state_->runner = std::make_shared<IntervalRunner>(static_cast<std::size_t>(parallelism));
    }
    co_await load_boot_gap();
    TaskGroup::global().spawn([](std::shared_ptr<ConfigService> config) -> asio::awaitable<void> {
        // "job-heartbeat": the first write comes at once.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            try {
                co_await config->touch_job_heartbeat();
            } catch (const boost::system::system_error&) {
                throw;
            } catch (const std::exception& e) {
                spdlog::warn("[collect] 写采集心跳失败: {}", detailed(e));
            }
            timer.expires_after(kHeartbeatPeriod);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }(config_));
    spdlog::info("[collect] started with parallelism={}", parallelism);
}

namespace {

// Removes the job from every group of the target; the caller holds `lock`.
void detach(const std::shared_ptr<JobTargetGroups>& target, const std::string& target_id, const std::string& job_id,
            const std::shared_ptr<IntervalRunner>& runner) {
    std::vector<std::shared_ptr<PeriodGroup>> found;
    {
        std::lock_guard lock(target->map_mutex);
        for (auto& [period, group] : target->groups) found.push_back(group);
    }
    for (auto& group : found) {
        std::size_t left = 0;
        bool had = false;
        {
            auto members = group->job.contexts.write();
            auto before = members->size();
            std::erase_if(*members, [&](const CollectContext& c) { return c.job_id() == job_id; });
            left = members->size();
            had = left != before;
        }
        if (!had) continue;
        group->lane->members->forget(job_id);
        const auto period = group->job.period_secs;
        spdlog::debug("[collect] remove_job {} from {} period={}", job_id, target_id, period);
        if (left > 0) continue;
        bool removed = false;
        {
            std::lock_guard lock(target->map_mutex);
            auto it = target->groups.find(period);
            if (it != target->groups.end() && it->second == group) {
                target->groups.erase(it);
                removed = true;
            }
        }
        if (removed) {
            group->lane->closed = true;
            if (group->task_id && runner && !runner->cancel(*group->task_id)) {
                spdlog::debug("[collect] cancel task {} skipped: {}", *group->task_id, "unknown task");
            }
            spdlog::debug("[collect] {} period={} removed, no member left", target_id, period);
        }
    }
}

}  // namespace

asio::awaitable<bool> JobScheduler::add_job(CollectContext ctx, std::uint64_t period_secs) const {
    std::vector<std::pair<CollectContext, std::uint64_t>> one;
    one.emplace_back(std::move(ctx), period_secs);
    auto added = co_await add_jobs(std::move(one));
    co_return added.front();
}

asio::awaitable<std::vector<bool>> JobScheduler::add_jobs(
    std::vector<std::pair<CollectContext, std::uint64_t>> jobs) const {
    std::vector<bool> added(jobs.size(), false);
    // By target, in the order given: one lock of the target for all its jobs.
    std::map<std::string, std::vector<std::size_t>> by_target;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto& [ctx, period] = jobs[i];
        if (blank(ctx.job_id())) {
            spdlog::warn("[collect] add_job rejected: empty job id");
            continue;
        }
        period = JobModel::period_of(period);
        by_target[JobModel::target_id_of(ctx)].push_back(i);
    }
    for (auto& [target_id, indexes] : by_target) {
        std::shared_ptr<JobTargetGroups> target;
        {
            std::lock_guard lock(state_->mutex);
            auto& slot = state_->jobs[target_id];
            if (!slot) slot = std::make_shared<JobTargetGroups>();
            target = slot;
        }
        auto guard = co_await target->lock.lock();
        auto runner = state_->get_runner();
        // Groups made here start once every job of the target is in.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<PeriodGroup>>> made;
        for (auto i : indexes) {
            auto& [ctx, period_secs] = jobs[i];
            const auto job_id = ctx.job_id();
            detach(target, target_id, job_id, runner);
            std::shared_ptr<PeriodGroup> existing;
            {
                std::lock_guard lock(target->map_mutex);
                if (auto it = target->groups.find(period_secs); it != target->groups.end()) existing = it->second;
            }
            if (existing) {
                existing->job.contexts.write()->push_back(std::move(ctx));
                spdlog::debug("[collect] add_job {} joined {} period={}", job_id, target_id, period_secs);
                added[i] = true;
                continue;
            }
            if (!runner) {
                spdlog::warn("[collect] schedule {} period={} failed: scheduler not started", target_id, period_secs);
                continue;
            }
            const auto interval =
                std::chrono::milliseconds(static_cast<std::int64_t>(period_secs) * state_->ms_per_second);
            auto group = std::make_shared<PeriodGroup>(PeriodGroup{JobModel::make(std::move(ctx), period_secs),
                                                                   std::nullopt, std::make_shared<ApartLane>(interval)});
            {
                std::lock_guard lock(target->map_mutex);
                target->groups[period_secs] = group;
            }
            made.emplace_back(period_secs, std::move(group));
            added[i] = true;
        }
        for (auto& [period_secs, group] : made) {
            const auto interval =
                std::chrono::milliseconds(static_cast<std::int64_t>(period_secs) * state_->ms_per_second);
            const LaneRun run{job_base_, group->job.contexts, group->lane, runner, state_->slow,
                              std::chrono::milliseconds(JobBase::kUnanswered.count() * state_->ms_per_second)};
            group->task_id = runner->add(interval, IntervalRunner::TimedAction([run] { return run_group(run); }));
            spdlog::debug("[collect] schedule {} period={}s", target_id, period_secs);
        }
    }
    co_return added;
}

asio::awaitable<void> JobScheduler::remove_job(const CollectContext& ctx, std::string job_id) const {
    auto target_id = JobModel::target_id_of(ctx);
    std::shared_ptr<JobTargetGroups> target;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->jobs.find(target_id);
        if (it == state_->jobs.end()) co_return;
        target = it->second;
    }
    auto guard = co_await target->lock.lock();
    detach(target, target_id, job_id, state_->get_runner());
}

asio::awaitable<void> JobScheduler::on_exit() {
    std::unordered_map<std::string, std::shared_ptr<JobTargetGroups>> jobs;
    {
        std::lock_guard lock(state_->mutex);
        jobs.swap(state_->jobs);
    }
    auto runner = state_->get_runner();
    for (auto& [id, target] : jobs) {
        std::map<std::uint64_t, std::shared_ptr<PeriodGroup>> groups;
        {
            std::lock_guard lock(target->map_mutex);
            groups.swap(target->groups);
        }
        for (auto& [period, group] : groups) {
            group->lane->closed = true;
            if (group->task_id && runner) runner->cancel(*group->task_id);
        }
    }
    {
        std::lock_guard lock(state_->slow->mutex);
        state_->slow->closed = true;
        state_->slow->lanes.clear();
        if (state_->slow->task_id && runner) runner->cancel(*state_->slow->task_id);
    }
    // Runs in flight end at their next step; what they use is torn down next.
    if (runner && !co_await runner->wait_ended(kExitWait)) {
        spdlog::warn("[collect] {} collection task(s) still running at exit", runner->live_count());
    }
}

VELMORA_COMPONENT(JobScheduler, 200, [](AppRegistry& app) {
    return std::make_shared<JobScheduler>(app.require<JobBase>(), app.require<ConfigService>());
});

}  // namespace velmora
