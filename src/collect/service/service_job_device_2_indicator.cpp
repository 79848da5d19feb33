#include "collect/service/service_job_device_2_indicator.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"
#include "core/id_factory.hpp"

namespace velmora {

template class SyncParticipant<JobDevice2IndicatorService, 11>;

JobDevice2IndicatorService::Task<JobDevice2IndicatorService::Row> JobDevice2IndicatorService::save_link(
    std::string job_device_id, std::string job_indicator_id, std::int64_t interval_secs) const {
    Model row;
    row.job_device_id = std::move(job_device_id);
    row.job_indicator_id = std::move(job_indicator_id);
    row.interval_secs = interval_secs;
    // The look-up and the write hold the pair's lock, so two saves of one
    // pair cannot both insert.
    auto guard = co_await locks().lock(lock_key(row));
    auto found = dao()->find_cached(
        [&](const Model& r) { return r.job_device_id == row.job_device_id && r.job_indicator_id == row.job_indicator_id; });
    if (found) {
        auto current = found->get();
        if (current.interval_secs == interval_secs) co_return *found;
        current.interval_secs = interval_secs;
        current.job_indicator.reset();
        co_return co_await update_locked(std::move(current));
    }
    row.id = id_factory::uuid();
    co_return co_await insert_locked(std::move(row));
}

VELMORA_SERVICE_COMPONENT(JobDevice2IndicatorService, JobDevice2IndicatorDao);
VELMORA_SYNC_PARTICIPANT(JobDevice2IndicatorService);
VELMORA_AI_CRUD_OVER(JobDevice2IndicatorService, 9);

}  // namespace velmora
