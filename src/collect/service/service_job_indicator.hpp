// Entity service of table `job_indicator`, with the operations that keep an
// indicator, its link to a job device and the running jobs consistent.
// Cloud-sync participant of type 10 and exposed to the assistant (code 10).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/entity/job_device_2_indicator.hpp"

namespace velmora {

class AlertEvaluator;
class JobDeviceDao;
class JobDevice2IndicatorService;
class JobIndicatorValueService;
class JobTargetService;

class JobIndicatorService : public BaseService<JobIndicatorDao>,
                            public SyncParticipant<JobIndicatorService, 10> {
public:
    using Link = entity::job_device_2_indicator::Model;
    using ReqJobIndicator = entity::job_device_2_indicator::ReqJobIndicator;

    JobIndicatorService(std::shared_ptr<JobIndicatorDao> dao, std::shared_ptr<JobTargetService> targets,
                        std::shared_ptr<JobIndicatorValueService> values,
                        std::shared_ptr<JobDevice2IndicatorService> links, std::shared_ptr<AlertEvaluator> alerts,
                        std::shared_ptr<JobDeviceDao> job_devices);
    std::string_view name() const override { return "JobIndicatorService"; }

    // Saves the indicator (closing its open alerts when alerting is off) and
    // its link, then restarts the job device's jobs.
    // 40047 blank job device id, 40048 blank name, 40049 transform rejected;
    // 40047 naming the id for an unknown job device, and an error naming the
    // field for a protocol without a collector, an argument that is no
    // object or a TCP/TLS port outside 1..65535. Nothing is written then.
    Task<Link> save_with_job(ReqJobIndicator req) const;
    // Removes one link (job), its values and open alerts, the indicator too when nothing
    // else uses it (a default one stays); 40050 for an unknown link.
    Task<void> delete_with_job(std::string id) const;
    // Deletes the indicators by id, sparing default ones.
    Task<void> delete_by_ids(std::vector<std::string> ids) const;
    // The same as steps of a write spanning several tables.
    std::vector<dao_unit::Step> delete_by_ids_steps(const std::vector<std::string>& ids) const;

private:
    std::shared_ptr<JobTargetService> targets_;
    std::shared_ptr<JobIndicatorValueService> values_;
    std::shared_ptr<JobDevice2IndicatorService> links_;
    std::shared_ptr<AlertEvaluator> alerts_;
    std::shared_ptr<JobDeviceDao> job_devices_;
};

}  // namespace velmora
