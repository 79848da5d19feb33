#include "app/control/control_job_discover.hpp"

#include "ai/flow/flow_job_discover.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<JobDiscoverController::Model>> JobDiscoverController::start(std::string job_device_id) const {
    co_return co_await result_of(flow_->start_discover(std::move(job_device_id)));
}

asio::awaitable<ResultModel<>> JobDiscoverController::accept(std::vector<std::string> ids) const {
    try {
        co_await get_service().accept(std::move(ids));
    } catch (...) {
        co_return ResultModel<>::failure(result_failure_current());
    }
    co_return ResultModel<>::ok();
}

asio::awaitable<ResultModel<>> JobDiscoverController::cancel(std::string chat_id) const {
    co_return ResultModel<>::from_result([&] { flow_->cancel(chat_id); });
}

asio::awaitable<ResultModel<std::vector<JobDiscoverService::Item>>> JobDiscoverController::select_item(
    std::string discover_id) const {
    co_return ResultModel<std::vector<JobDiscoverService::Item>>::ok(get_service().list_items(discover_id));
}

asio::awaitable<ResultModel<std::size_t>> JobDiscoverController::delete_batch(std::vector<std::string> ids) const {
    for (const auto& id : ids) {
        std::optional<std::string> chat_id;
        try {
            if (auto row = co_await get_service().find_by_id(id)) {
                auto r = row->read();
                if (r->status == 1 || r->status == 2) chat_id = r->chat_id;
            }
        } catch (const std::exception&) {
        }
        if (!chat_id) continue;
        try {
            flow_->cancel(*chat_id);
        } catch (const std::exception&) {
        }
    }
    co_return co_await result_of(get_service().delete_by_ids(std::move(ids)));
}

VELMORA_COMPONENT(JobDiscoverController, 450, [](AppRegistry& app) {
    return std::make_shared<JobDiscoverController>(app.require<JobDiscoverService>(), app.require<FlowJobDiscover>());
});

namespace {
using C = JobDiscoverController;
using Ids = std::vector<std::string>;
void job_discover_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.post("/start/{job_device_id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->start(std::string(req.param("job_device_id")));
             }));
    set.post("/accept", http::with_json<Ids>([](http::Request& req, Ids ids) {
                 return controller_of<C>(req)->accept(std::move(ids));
             }));
    set.post("/cancel/{chat_id}", http::enveloped([](http::Request& req) {
                 return controller_of<C>(req)->cancel(std::string(req.param("chat_id")));
             }));
    set.get("/select_item/{discover_id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->select_item(std::string(req.param("discover_id")));
            }));
    set.post("/delete_batch", http::with_json<Ids>([](http::Request& req, Ids ids) {
                 return controller_of<C>(req)->delete_batch(std::move(ids));
             }));
}
}  // namespace

VELMORA_ROUTES("/job_discover", job_discover_routes);

}  // namespace velmora
