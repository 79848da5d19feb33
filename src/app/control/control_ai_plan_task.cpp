/*
 * Turns plan task requests into calls on the task service, the run service or the flow, and
 * answers each with a result envelope. Most methods pass an awaitable to result_of, so a failure
 * becomes an envelope instead of an exception. A run started at once takes a longer path: it
 * executes in a separate coroutine on the runtime's io context and hands its outcome back through
 * a channel. The route handlers at the end find the controller from the request and copy path
 * parameters into strings the coroutines own.
 */
#include "app/control/control_ai_plan_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/runtime.hpp"
#include "core/channel_put.hpp"

namespace velmora {

namespace asio = boost::asio;
using C = AiPlanTaskController;

asio::awaitable<ResultModel<C::Row>> C::save(Model task) const {
    co_return co_await result_of(get_service().save_task(std::move(task)));
}

asio::awaitable<ResultModel<entity::ai_plan_run::Model>> C::run_now(std::string id) const {
    using Outcome = std::pair<std::exception_ptr, std::optional<entity::ai_plan_run::Model>>;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
    // The run is a task of its own: a request that goes away leaves it running.
    auto done = std::make_shared<Done>(runtime::io().get_executor(), 1);
    // The lambda captures nothing and takes the flow, id and channel as parameters. Parameters are
    // kept in the coroutine's frame, while captures would die with the closure at the end of this
    // statement, with the run still going.
    asio::co_spawn(
        runtime::io(),
        [](std::shared_ptr<const FlowPlanTask> flow, std::string id, std::shared_ptr<Done> done) -> asio::awaitable<void> {
            // Exactly one half gets filled: the exception pointer when the run throws, otherwise
            // the model.
            Outcome outcome;
            try {
                outcome.second = co_await flow->run_task(std::move(id));
            } catch (...) {
                outcome.first = std::current_exception();
            }
            // The channel has room for one message, so the outcome can be stored even if nobody is
            // receiving. The coroutine's own shared_ptr keeps the channel alive until then.
            channel_put(*done, boost::system::error_code{}, std::move(outcome));
        }(flow_, std::move(id), done),
        asio::detached);
    auto outcome = co_await done->async_receive(asio::use_awaitable);
    co_return co_await result_of([](Outcome outcome) -> asio::awaitable<entity::ai_plan_run::Model> {
        // Rethrowing inside the coroutine given to result_of turns a failed run into a failure
        // envelope. It must come before the dereference below, because the model is empty in that
        // case.
        if (outcome.first) std::rethrow_exception(outcome.first);
        co_return std::move(*outcome.second);
    }(std::move(outcome)));
}

asio::awaitable<ResultModel<>> C::cancel_run(std::string run_id) const {
    try {
        // This call is not awaited, so there is no awaitable for result_of and the try block
        // builds the failure envelope itself.
        flow_->cancel_run(run_id);
    } catch (...) {
        co_return ResultModel<>::failure(result_failure_current());
    }
    co_return ResultModel<>::ok();
}

asio::awaitable<ResultModel<>> C::delete_run(std::string run_id) const {
    co_return co_await result_of(runs_->delete_run(std::move(run_id)));
}

asio::awaitable<ResultModel<>> C::delete_with_runs(std::string id) const {
    co_return co_await result_of(get_service().delete_task(std::move(id)));
}

asio::awaitable<ResultModel<std::vector<RespPlanRun>>> C::runs() const {
    co_return co_await result_of([](std::shared_ptr<AiPlanRunService> runs) -> asio::awaitable<std::vector<RespPlanRun>> {
        // The rows are selected first and then passed to fill_names; a failure of either step ends
        // in the same envelope.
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
    auto flow = app.require<FlowPlanTask>();
    // The task service goes to the base class, so the generic routes and get_service() work on the
    // same object.
    return std::make_shared<AiPlanTaskController>(std::move(tasks), std::move(flow), app.require<AiPlanRunService>());
});

namespace {

void ai_plan_task_routes(http::RouteSet& set) {
    // The generic insert, update and delete stay available next to "/save" and
    // "/delete_with_runs/{id}", but call the service's plain insert, update and delete_by_id, not
    // save_task or delete_task.
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/save", http::with_json<C::Model>([](http::Request& req, C::Model body) {
                 return controller_of<C>(req)->save(std::move(body));
             }));
    set.post("/run_now/{id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->run_now(std::string(req.param("id")));
             }));
    set.post("/cancel_run/{run_id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->cancel_run(std::string(req.param("run_id")));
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
