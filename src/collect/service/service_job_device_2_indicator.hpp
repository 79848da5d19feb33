// Entity service of table `job_device_2_indicator` (one link is one
// collection job): at most one link per (job device, indicator), refused
// with 40093 naming the link already there. Cloud-sync participant of type
// 11 and exposed to the assistant (notify code 9). Never starts or stops jobs.
#pragma once

#include <string>
#include <vector>

#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class JobDevice2IndicatorService : public UniqueRowService<JobDevice2IndicatorDao>,
                                   public SyncParticipant<JobDevice2IndicatorService, 11> {
public:
    using UniqueRowService::UniqueRowService;
    std::string_view name() const override { return "JobDevice2IndicatorService"; }

    // The pair's link with this period: kept, updated in place or inserted.
    Task<Row> save_link(std::string job_device_id, std::string job_indicator_id, std::int64_t interval_secs) const;
    bool exists_by_job_indicator_id(std::string_view job_indicator_id) const {
        return dao()->exists_by_job_indicator_id(job_indicator_id);
    }
    std::vector<std::string> list_indicator_ids_by_job_device_ids(const std::vector<std::string>& ids) const {
        return dao()->list_indicator_ids_by_job_device_ids(ids);
    }

protected:
    bool same_key(const Model& a, const Model& b) const override {
        return a.job_device_id == b.job_device_id && a.job_indicator_id == b.job_indicator_id;
    }
    std::string lock_key(const Model& row) const override { return row.job_device_id + '\n' + row.job_indicator_id; }
};

}  // namespace velmora
