#include "base/dao/dao_job_device_2_indicator.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_device_2_indicator::Model>;
VELMORA_DAO_COMPONENT(JobDevice2IndicatorDao, 120);

std::vector<std::string> JobDevice2IndicatorDao::list_indicator_ids_by_job_device_ids(
    const std::vector<std::string>& job_device_ids) const {
    std::vector<std::string> out;
    if (job_device_ids.empty()) return out;
    cache_map().for_each([&](const std::string&, const Row& row) {
        auto g = row.read();
        for (const auto& id : job_device_ids) {
            if (g->job_device_id == id) {
                out.push_back(g->job_indicator_id);
                break;
            }
        }
    });
    return out;
}

}  // namespace velmora
