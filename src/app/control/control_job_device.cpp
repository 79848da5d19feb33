#include "app/control/control_job_device.hpp"

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<std::vector<JobDeviceController::Model>>> JobDeviceController::select_all_detail() const {
    co_return co_await result_of(get_service().list_detail());
}

asio::awaitable<ResultModel<std::uint64_t>> JobDeviceController::save_batch(std::vector<std::string> ids) const {
    co_return co_await result_of(get_service().save_batch(std::move(ids)));
}

asio::awaitable<ResultModel<bool>> JobDeviceController::set_enabled(std::string id, bool enabled) const {
    co_return co_await result_of(get_service().set_enabled(std::move(id), enabled));
}

asio::awaitable<ResultModel<std::vector<RespMetricItem>>> JobDeviceController::select_metric(
    std::string job_device_id, std::vector<std::string> indicator_ids) const {
    co_return ResultModel<std::vector<RespMetricItem>>::from_result(
        [&] { return get_service().list_metric(job_device_id, indicator_ids); });
}

asio::awaitable<ResultModel<std::int64_t>> JobDeviceController::take_collect_gap() const {
    co_return ResultModel<std::int64_t>::ok(get_service().take_collect_gap());
}

asio::awaitable<ResultModel<std::uint64_t>> JobDeviceController::delete_detail(std::string id) const {
    co_return co_await result_of(get_service().delete_detail(std::move(id)));
}

VELMORA_COMPONENT(JobDeviceController, 450, [](AppRegistry& app) {
    return std::make_shared<JobDeviceController>(app.require<JobDeviceService>());
});

namespace {
using C = JobDeviceController;
void job_device_routes(http::RouteSet& set) {
    crud_routes<C>(set, kSelect | kSelectAll | kInsert | kInsertBatch | kUpdate);
    set.get("/select_all_detail",
            http::enveloped([](http::Request& req) { return controller_of<C>(req)->select_all_detail(); }));
    set.post("/save_batch", http::with_json<std::vector<std::string>>([](http::Request& req, std::vector<std::string> ids) {
                 return controller_of<C>(req)->save_batch(std::move(ids));
             }));
    set.post("/set_enabled/{id}", http::with_json<bool>([](http::Request& req, bool enabled) {
                 return controller_of<C>(req)->set_enabled(std::string(req.param("id")), enabled);
             }));
    set.post("/select_metric/{job_device_id}",
             http::with_json<std::vector<std::string>>([](http::Request& req, std::vector<std::string> ids) {
                 return controller_of<C>(req)->select_metric(std::string(req.param("job_device_id")), std::move(ids));
             }));
    set.get("/take_collect_gap",
            http::enveloped([](http::Request& req) { return controller_of<C>(req)->take_collect_gap(); }));
    set.del("/delete/{id}", http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->delete_detail(std::string(req.param("id")));
            }));
}
}  // namespace

VELMORA_ROUTES("/job_device", job_device_routes);

}  // namespace velmora
