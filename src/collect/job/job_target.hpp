// Turns the monitoring rows into collection jobs and keeps the register of
// the jobs that run. It starts after the scheduler and every collector (a
// later phase), so no first run fails with "no collector for protocol".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "collect/dto/collect_context.hpp"

namespace velmora {

class JobScheduler;
class JobDeviceDao;
class JobIndicatorDao;
class JobDevice2IndicatorDao;

class JobTargetService : public BaseApp {
public:
    static constexpr std::int16_t kPhase = 210;

    JobTargetService(std::shared_ptr<JobScheduler> scheduler, std::shared_ptr<JobDeviceDao> job_devices,
                     std::shared_ptr<JobIndicatorDao> indicators, std::shared_ptr<JobDevice2IndicatorDao> links);
    std::string_view name() const override { return "JobTargetService"; }
    std::int16_t phase() const override { return kPhase; }
    boost::asio::awaitable<void> start() override;

    // Replaces the jobs of one job device by fresh ones from the stored rows.
    boost::asio::awaitable<void> start_job_device(std::string job_device_id) const;
    boost::asio::awaitable<void> delete_by_job_device_ids(std::vector<std::string> job_device_ids) const;
    std::optional<CollectContext> get_context(const std::string& job_id) const;
    // One collection now, in manual mode, whatever the job's enabled flags.
    boost::asio::awaitable<std::vector<JobIndicatorValue>> run_once(std::string job_id) const;
    std::vector<std::string> list_job_ids_by_job_device_ids(const std::vector<std::string>& ids) const;
    std::size_t job_count() const;
    const std::shared_ptr<JobScheduler>& scheduler() const { return scheduler_; }

private:
    boost::asio::awaitable<std::vector<CollectContext>> build_contexts_for_device(const std::string& id) const;
    boost::asio::awaitable<std::vector<CollectContext>> build_contexts_from(
        const std::string& id, const std::vector<Shared<entity::job_device_2_indicator::Model>>& links) const;
    // The jobs now scheduled among `contexts`.
    boost::asio::awaitable<std::size_t> add_jobs(std::vector<CollectContext> contexts) const;

    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<JobScheduler> scheduler_;
    std::shared_ptr<JobDeviceDao> job_devices_;
    std::shared_ptr<JobIndicatorDao> indicators_;
    std::shared_ptr<JobDevice2IndicatorDao> links_;
};

}  // namespace velmora
