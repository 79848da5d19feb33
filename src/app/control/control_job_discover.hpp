// Controller of "/job_discover": starting, cancelling and deleting indicator
// discoveries, listing and accepting their candidates, and the generic routes.
#pragma once

#include "ai/service/service_job_discover.hpp"
#include "app/control/control_base.hpp"

namespace velmora {

class FlowJobDiscover;

class JobDiscoverController : public BaseControl<JobDiscoverService> {
public:
    JobDiscoverController(std::shared_ptr<JobDiscoverService> service, std::shared_ptr<const FlowJobDiscover> flow)
        : BaseControl(std::move(service)), flow_(std::move(flow)) {}
    std::string_view name() const override { return "JobDiscoverController"; }

    Task<ResultModel<Model>> start(std::string job_device_id) const;
    Task<ResultModel<>> accept(std::vector<std::string> ids) const;
    Task<ResultModel<>> cancel(std::string chat_id) const;
    Task<ResultModel<std::vector<JobDiscoverService::Item>>> select_item(std::string discover_id) const;
    // Running ones are cancelled first; the number of discoveries deleted.
    Task<ResultModel<std::size_t>> delete_batch(std::vector<std::string> ids) const;

private:
    std::shared_ptr<const FlowJobDiscover> flow_;
};

}  // namespace velmora
