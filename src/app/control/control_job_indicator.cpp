#include "app/control/control_job_indicator.hpp"

#include <algorithm>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<JobIndicatorService::Link>> JobIndicatorController::save_with_job(
    JobIndicatorService::ReqJobIndicator req) const {
    co_return co_await result_of(get_service().save_with_job(std::move(req)));
}

asio::awaitable<ResultModel<>> JobIndicatorController::delete_with_job(std::string job_id) const {
    co_return co_await result_of(get_service().delete_with_job(std::move(job_id)));
}

asio::awaitable<ResultModel<std::vector<JobIndicatorController::Model>>> JobIndicatorController::select_default() const {
    auto defaults = [](const JobIndicatorService& service) -> asio::awaitable<std::vector<Model>> {
        std::vector<Model> out;
        for (const auto& row : co_await service.find_all()) {
            auto copy = row.get();
            if (copy.is_default) out.push_back(std::move(copy));
        }
        std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.sort < b.sort; });
        co_return out;
    };
    co_return co_await result_of(defaults(get_service()));
}

asio::awaitable<ResultModel<std::vector<IndicatorArgTemplate>>> JobIndicatorController::select_arg_template() const {
    co_return ResultModel<std::vector<IndicatorArgTemplate>>::ok(agent_->list_arg_template());
}

VELMORA_COMPONENT(JobIndicatorController, 450, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorController>(app.require<JobIndicatorService>(), app.require<AgentCollector>());
});

namespace {
using C = JobIndicatorController;
using Req = JobIndicatorService::ReqJobIndicator;
void job_indicator_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/save_with_job", http::with_json<Req>([](http::Request& req, Req body) {
                 return controller_of<C>(req)->save_with_job(std::move(body));
             }));
    set.del("/delete_with_job/{job_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->delete_with_job(std::string(req.param("job_id")));
            }));
    set.get("/select_default", http::enveloped([](http::Request& req) { return controller_of<C>(req)->select_default(); }));
    set.get("/select_arg_template",
            http::enveloped([](http::Request& req) { return controller_of<C>(req)->select_arg_template(); }));
}
}  // namespace

VELMORA_ROUTES("/job_indicator", job_indicator_routes);

}  // namespace velmora
