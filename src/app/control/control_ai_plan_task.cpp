#include "app/control/control_ai_plan_task.hpp"

namespace velmora {

namespace asio = boost::asio;
using C = AiPlanTaskController;

asio::awaitable<ResultModel<C::Row>> C::save(Model task) const {
    co_return co_await result_of(get_service().save_task(std::move(task)));
}

asio::awaitable<ResultModel<>> C::delete_run(std::string run_id) const {
    co_return co_await result_of(runs_->delete_run(std::move(run_id)));
}

asio::awaitable<ResultModel<>> C::delete_with_runs(std::string id) const {
    co_return co_await result_of(get_service().delete_task(std::move(id)));
}

asio::awaitable<ResultModel<std::vector<RespPlanRun>>> C::runs() const {
    co_return co_await result_of([](std::shared_ptr<AiPlanRunService> runs) -> asio::awaitable<std::vector<RespPlanRun>> {
        co_return co_await runs->fill_names(co_await runs->select_recent(kRecentRuns));
    }(runs_));
}

asio::awaitable<ResultModel<std::vector<RespPlanRun>>> C::runs_by_task(std::string task_id) const {
    co_return co_await result_of(
        [](std::shared_ptr<AiPlanRunService> runs, std::string id) -> asio::awaitable<std::vector<RespPlanRun>> {
            co_return co_await runs->fill_names(co_await runs->select_by_task_id(std::move(id)));
        }(runs_, std::move(task_id)));
}

VELMORA_COMPONENT(AiPlanTaskController, 450, [](AppRegistry& app) {
    auto tasks = app.require<AiPlanTaskService>();
    return std::make_shared<AiPlanTaskController>(std::move(tasks), app.require<AiPlanRunService>());
});

namespace {

void ai_plan_task_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/save", http::with_json<C::Model>([](http::Request& req, C::Model body) {
                 return controller_of<C>(req)->save(std::move(body));
             }));
    set.del("/delete_run/{run_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->delete_run(std::string(req.param("run_id")));
            }));
    set.del("/delete_with_runs/{id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->delete_with_runs(std::string(req.param("id")));
            }));
    set.get("/runs", http::enveloped([](http::Request& req) { return controller_of<C>(req)->runs(); }));
    set.get("/runs_by_task/{task_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->runs_by_task(std::string(req.param("task_id")));
            }));
}
}  // namespace

VELMORA_ROUTES("/ai_plan_task", ai_plan_task_routes);

}  // namespace velmora
