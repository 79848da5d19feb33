#include "app/control/control_job_indicator_alert.hpp"

#include <charconv>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<ResultModel<std::vector<JobIndicatorAlertController::Model>>> JobIndicatorAlertController::select_recent(
    std::uint64_t limit) const {
    co_return co_await result_of(get_service().list_recent(limit));
}

asio::awaitable<ResultModel<std::vector<JobIndicatorAlertController::Model>>> JobIndicatorAlertController::select_list(
    std::string job_device_id, std::string job_indicator_id) const {
    co_return co_await result_of(
        get_service().list_by_device_indicator(std::move(job_device_id), std::move(job_indicator_id)));
}

asio::awaitable<ResultModel<std::uint64_t>> JobIndicatorAlertController::delete_batch(std::vector<std::string> ids) const {
    auto work = [](const JobIndicatorAlertService& service, const AlertEvaluator& evaluator,
                   std::vector<std::string> ids) -> asio::awaitable<std::uint64_t> {
        auto found = co_await service.delete_by_ids(std::move(ids));
        for (const auto& row : found) evaluator.forget(row.job_device_id, row.job_indicator_id);
        co_return found.size();
    };
    co_return co_await result_of(work(get_service(), *evaluator_, std::move(ids)));
}

VELMORA_COMPONENT(JobIndicatorAlertController, 450, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorAlertController>(app.require<AlertEvaluator>(),
                                                         app.require<JobIndicatorAlertService>());
});

namespace {
using C = JobIndicatorAlertController;

std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

void alert_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.get("/select_recent/{limit}", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto limit = unsigned_number(req.param("limit"));
        if (!limit) co_return http::Response::text(400, "Invalid URL: limit must be a whole number");
        co_return http::envelope(co_await controller_of<C>(req)->select_recent(*limit));
    });
    set.get("/select_by_job_device_id/{job_device_id}/job_indicator_id/{job_indicator_id}",
            http::enveloped([](http::Request& req) {
                return controller_of<C>(req)->select_list(std::string(req.param("job_device_id")),
                                                          std::string(req.param("job_indicator_id")));
            }));
    set.post("/delete_batch", http::with_json<std::vector<std::string>>([](http::Request& req, std::vector<std::string> ids) {
                 return controller_of<C>(req)->delete_batch(std::move(ids));
             }));
}
}  // namespace

VELMORA_ROUTES("/job_indicator_alert", alert_routes);

}  // namespace velmora
