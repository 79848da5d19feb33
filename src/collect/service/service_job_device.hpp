// Entity service of table `job_device` (monitored devices): at most one job
// device per inventory device, unless the new row's id is already referenced
// by links, alerts or collected values (40093 names the holder otherwise).
// Cloud-sync participant of type 9 and exposed to the assistant (code 9).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base_sync.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class DeviceDao;
class JobDevice2IndicatorService;
class JobIndicatorAlertDao;
class JobIndicatorService;
class JobTargetService;

class JobDeviceService : public UniqueRowService<JobDeviceDao>, public SyncParticipant<JobDeviceService, 9> {
public:
    using Link = entity::job_device_2_indicator::Model;

    struct Parts {
        std::shared_ptr<DeviceDao> devices;
        std::shared_ptr<JobTargetService> targets;
        std::shared_ptr<JobIndicatorService> indicators;
        std::shared_ptr<JobIndicatorAlertDao> alerts;
        std::shared_ptr<JobIndicatorValueService> values;
        std::shared_ptr<JobDevice2IndicatorService> links;
    };

    JobDeviceService(std::shared_ptr<JobDeviceDao> dao, Parts parts);
    std::string_view name() const override { return "JobDeviceService"; }

    // Job devices by `updated_at`, each with its device and its links (each
    // with its indicator) by (sort, name); links whose indicator is gone last.
    Task<std::vector<Model>> list_detail() const;
    // Stops the jobs, drops the values, deletes links, orphaned non-default
    // indicators and alerts of these job devices (one transaction); the
    // job_device rows stay.
    Task<void> cascade_delete(std::vector<std::string> ids) const;
    // cascade_delete and the row, in one transaction; rows deleted (0 or 1).
    Task<std::uint64_t> delete_detail(std::string id) const;
    // The collection gap, once, when jobs are registered; else 0.
    std::int64_t take_collect_gap() const;
    // Monitors the given inventory devices; the number created.
    Task<std::uint64_t> save_batch(std::vector<std::string> device_ids) const;
    // 40018 for an unknown id; writes only a change.
    Task<bool> set_enabled(std::string id, bool enabled) const;
    std::vector<RespMetricItem> list_metric(const std::string& job_device_id,
                                            const std::vector<std::string>& indicator_ids) const;
    // Everything monitored of an inventory device, rows included, in one transaction.
    Task<void> delete_by_device_id(std::string device_id) const;
    // The same as steps of the inventory device's own delete transaction,
    // after the jobs of its job devices have been stopped.
    Task<std::vector<dao_unit::Step>> prepare_device_delete(std::string device_id) const;

    std::set<std::string, std::less<>> referenced_job_device_ids() const;
    std::vector<std::string> list_orphan_indicator_ids(const std::vector<std::string>& indicator_ids,
                                                       const std::vector<std::string>& leaving_job_devices = {}) const;
    static std::pair<std::int16_t, std::string> indicator_order(const Link& link);

    Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const override;

protected:
    bool same_key(const Model& a, const Model& b) const override { return a.device_id == b.device_id; }
    bool may_share_key(const Model& row) const override;
    std::string lock_key(const Model& row) const override { return row.device_id; }

private:
    // Links, orphaned indicators and alerts of these job devices.
    std::vector<dao_unit::Step> cascade_steps(const std::vector<std::string>& ids) const;
    Task<void> stop_jobs(std::vector<std::string> ids) const;

    Parts parts_;
};

}  // namespace velmora
