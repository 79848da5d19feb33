/*
 * Builds collection jobs from stored device, indicator and link rows, hands them to the scheduler
 * and keeps a register of the contexts it accepted, keyed by job id. At start-up the links are
 * read once and grouped by device; for a single device the old jobs are removed first and then
 * rebuilt. Both ways end in add_jobs(), which fills the register, while delete_by_job_device_ids()
 * takes entries out again. The register sits behind one mutex, which is held for short map work
 * and released before a co_await.
 */
#include "collect/job/job_target.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/system/app_registry.hpp"
#include "collect/job/job_base.hpp"
#include "collect/job/job_scheduler.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;

// Methods declared const still change this map, because constness stops at the state_ pointer.
// Code that touches contexts must hold mutex.
struct JobTargetService::State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, CollectContext> contexts;
};

JobTargetService::JobTargetService(std::shared_ptr<JobScheduler> scheduler, std::shared_ptr<JobDeviceDao> job_devices,
                                   std::shared_ptr<JobIndicatorDao> indicators,
                                   std::shared_ptr<JobDevice2IndicatorDao> links)
    : state_(std::make_shared<State>()),
      scheduler_(std::move(scheduler)),
      job_devices_(std::move(job_devices)),
      indicators_(std::move(indicators)),
      links_(std::move(links)) {}

asio::awaitable<std::vector<CollectContext>> JobTargetService::build_contexts_for_device(const std::string& id) const {
    std::optional<Shared<entity::job_device::Model>> device;
    try {
        device = co_await job_devices_->find_by_id(id);
    } catch (...) {
    }
    // A lookup that throws and a row that does not exist end the same way here: a warning and an
    // empty list. The check also spares reading the whole link table for an unknown device.
    if (!device) {
        spdlog::warn("[collect] job_device not found: {}", id);
        co_return std::vector<CollectContext>{};
    }
    std::vector<Shared<entity::job_device_2_indicator::Model>> links;
    std::optional<std::string> failed;
    try {
        links = co_await links_->find_all();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (failed) {
        spdlog::warn("[collect] find job_device_2_indicator failed: {}", *failed);
        co_return std::vector<CollectContext>{};
    }
    co_return co_await build_contexts_from(id, links);
}

// The contexts of one job device from the given links (the whole table, or
// the part of it that names this job device).
asio::awaitable<std::vector<CollectContext>> JobTargetService::build_contexts_from(
    const std::string& id, const std::vector<Shared<entity::job_device_2_indicator::Model>>& links) const {
    std::vector<CollectContext> out;
    std::optional<Shared<entity::job_device::Model>> device;
    try {
        device = co_await job_devices_->find_by_id(id);
    } catch (...) {
    }
    if (!device) {
        spdlog::warn("[collect] job_device not found: {}", id);
        co_return out;
    }
    // The links may name other devices, so they are filtered by id first. The read handle g ends
    // with its block, before the co_await on the indicator below.
    for (const auto& link : links) {
        std::string indicator_id;
        {
            auto g = link.read();
            if (g->job_device_id != id) continue;
            indicator_id = g->job_indicator_id;
        }
        std::optional<Shared<entity::job_indicator::Model>> indicator;
        try {
            indicator = co_await indicators_->find_by_id(indicator_id);
        } catch (...) {
        }
        // A missing or unreadable indicator costs one job; the device's other links are still
        // built.
        if (!indicator) continue;
        out.emplace_back(*device, *indicator, link);
    }
    co_return out;
}

asio::awaitable<std::size_t> JobTargetService::add_jobs(std::vector<CollectContext> contexts) const {
    // Rows stored before the upper bound existed are clamped here too.
    std::vector<std::pair<CollectContext, std::uint64_t>> jobs;
    jobs.reserve(contexts.size());
    // ctx is copied into the scheduler's list, since the loop after the call still needs the
    // contexts for the register.
    for (auto& ctx : contexts) jobs.emplace_back(ctx, JobModel::period_of(ctx.interval_secs()));
    // All at once: a group's first run has every job of it stored.
    auto added = co_await scheduler_->add_jobs(std::move(jobs));
    std::size_t count = 0;
    // added is matched to contexts by index. Refused jobs stay out of the register and the count:
    // with three contexts and the second refused, the result is 2.
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        auto job_id = contexts[i].job_id();
        spdlog::debug("[collect] add job {} ok={}", job_id, static_cast<bool>(added[i]));
        if (!added[i]) continue;
        ++count;
        // The lock is taken per entry, with no co_await under it. A job id already in the register
        // gets the new context.
        std::lock_guard lock(state_->mutex);
        state_->contexts.insert_or_assign(job_id, std::move(contexts[i]));
    }
    co_return count;
}

asio::awaitable<void> JobTargetService::start() {
    spdlog::info("[collect] init jobs...");
    std::vector<Shared<entity::job_device::Model>> devices;
    try {
        devices = co_await job_devices_->find_all();
    } catch (const std::exception& e) {
        spdlog::warn("[collect] find job_device failed: {}", e.what());
    }
    // The link table is read once and split by job device, so start-up grows
    // with the number of links, not with devices times links.
    std::unordered_map<std::string, std::vector<Shared<entity::job_device_2_indicator::Model>>> by_device;
    // If reading the links fails, no context is built and add_jobs() is handed an empty list.
    bool links_ok = true;
    try {
        auto links = co_await links_->find_all();
        for (auto& link : links) by_device[link.read()->job_device_id].push_back(link);
    } catch (const std::exception& e) {
        links_ok = false;
        spdlog::warn("[collect] find job_device_2_indicator failed: {}", e.what());
    }
    std::vector<CollectContext> all;
    if (links_ok) {
        // Used for a device without links. It lives outside the loop because build_contexts_from()
        // holds the list by reference across its suspensions.
        const std::vector<Shared<entity::job_device_2_indicator::Model>> none;
        for (auto& d : devices) {
            auto id = d.read()->id;
            auto it = by_device.find(id);
            auto built = co_await build_contexts_from(id, it == by_device.end() ? none : it->second);
            std::move(built.begin(), built.end(), std::back_inserter(all));
        }
    }
    // Taken before the move below empties the vector.
    const auto size = all.size();
    const auto added = co_await add_jobs(std::move(all));
    spdlog::info("[collect] init job {} size, added {}", size, added);
}

// The id is taken by value because the coroutine needs it again after its suspensions. Old jobs go
// first, so a job whose link row is gone does not survive the restart.
asio::awaitable<void> JobTargetService::start_job_device(std::string job_device_id) const {
    std::vector<std::string> ids{job_device_id};
    co_await delete_by_job_device_ids(std::move(ids));
    auto built = co_await build_contexts_for_device(job_device_id);
    const auto size = built.size();
    const auto added = co_await add_jobs(std::move(built));
    spdlog::info("[collect] start job_device={} jobs={} added={}", job_device_id, size, added);
}

// The register is keyed by job id, so it is scanned as a whole against the wanted set. The ids
// come in no fixed order and are a snapshot, as the lock ends on return.
std::vector<std::string> JobTargetService::list_job_ids_by_job_device_ids(const std::vector<std::string>& ids) const {
    std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
    std::vector<std::string> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& [job_id, ctx] : state_->contexts) {
        if (wanted.contains(ctx.job_device_id())) out.push_back(job_id);
    }
    return out;
}

asio::awaitable<void> JobTargetService::delete_by_job_device_ids(std::vector<std::string> job_device_ids) const {
    if (job_device_ids.empty()) co_return;
    auto job_ids = list_job_ids_by_job_device_ids(job_device_ids);
    for (const auto& job_id : job_ids) {
        std::optional<CollectContext> ctx;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->contexts.find(job_id);
            // Another call may have taken this entry since the ids were listed; its removal is
            // then up to that call.
            if (it == state_->contexts.end()) continue;
            // The context is moved out before the erase because remove_job() needs it after the
            // lock is released. Erasing first also keeps two callers from removing the same entry
            // twice.
            ctx.emplace(std::move(it->second));
            state_->contexts.erase(it);
        }
        co_await scheduler_->remove_job(*ctx, job_id);
        spdlog::info("[collect] delete job {}", job_id);
    }
    spdlog::info("[collect] delete_by_job_device_ids devices={} jobs={}", job_device_ids.size(), job_ids.size());
}

// Returns a copy made under the lock, so the caller can go on using it after the entry is deleted.
std::optional<CollectContext> JobTargetService::get_context(const std::string& job_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->contexts.find(job_id);
    if (it == state_->contexts.end()) return std::nullopt;
    return it->second;
}

std::size_t JobTargetService::job_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->contexts.size();
}

asio::awaitable<std::vector<JobIndicatorValue>> JobTargetService::run_once(std::string job_id) const {
    // ctx is this coroutine's own copy, so deleting the job during the run does not take the
    // context away.
    auto ctx = get_context(job_id);
    if (!ctx) throw Error("this collection job has not started yet; make sure the device and indicator are saved");
    co_return co_await scheduler_->job_base()->run_once(*ctx, true);
}

VELMORA_COMPONENT(JobTargetService, 200, [](AppRegistry& app) {
    return std::make_shared<JobTargetService>(app.require<JobScheduler>(), app.require<JobDeviceDao>(),
                                              app.require<JobIndicatorDao>(), app.require<JobDevice2IndicatorDao>());
});

}  // namespace velmora
