// Controller of "/job_device": monitored devices, their metrics and the
// collection gap; its "delete/{id}" removes everything attached.
#pragma once

#include "app/control/control_base.hpp"
#include "collect/service/service_job_device.hpp"

namespace velmora {

class JobDeviceController : public BaseControl<JobDeviceService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobDeviceController"; }

    Task<ResultModel<std::vector<Model>>> select_all_detail() const;
    Task<ResultModel<std::uint64_t>> save_batch(std::vector<std::string> device_ids) const;
    Task<ResultModel<bool>> set_enabled(std::string id, bool enabled) const;
    Task<ResultModel<std::vector<RespMetricItem>>> select_metric(std::string job_device_id,
                                                                 std::vector<std::string> indicator_ids) const;
    Task<ResultModel<std::int64_t>> take_collect_gap() const;
    Task<ResultModel<std::uint64_t>> delete_detail(std::string id) const;
};

}  // namespace velmora
