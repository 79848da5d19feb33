#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_device_2_indicator.hpp"

namespace velmora {

extern template class BaseDao<entity::job_device_2_indicator::Model>;

class JobDevice2IndicatorDao : public BaseDao<entity::job_device_2_indicator::Model> {
public:
    using BaseDao::BaseDao;

    // Whether some link names the indicator.
    bool exists_by_job_indicator_id(std::string_view job_indicator_id) const {
        return find_cached([&](const Model& r) { return r.job_indicator_id == job_indicator_id; }).has_value();
    }
    // The indicator id of every link whose job device is among `job_device_ids`,
    // once per link, in walk order.
    std::vector<std::string> list_indicator_ids_by_job_device_ids(const std::vector<std::string>& job_device_ids) const;
};

}  // namespace velmora
