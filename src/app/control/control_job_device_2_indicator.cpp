#include "app/control/control_job_device_2_indicator.hpp"

namespace velmora {

boost::asio::awaitable<ResultModel<std::vector<JobIndicatorValue>>> JobDevice2IndicatorController::run_once(
    std::string job_id) const {
    co_return co_await result_of(targets_->run_once(std::move(job_id)));
}

VELMORA_COMPONENT(JobDevice2IndicatorController, 450, [](AppRegistry& app) {
    return std::make_shared<JobDevice2IndicatorController>(app.require<JobDevice2IndicatorService>(),
                                                           app.require<JobTargetService>());
});

namespace {
using C = JobDevice2IndicatorController;
void link_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/run_once/{job_id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->run_once(std::string(req.param("job_id")));
             }));
}
}  // namespace

VELMORA_ROUTES("/job_device_2_indicator", link_routes);

}  // namespace velmora
