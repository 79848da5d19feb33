#include "app/control/control_job_indicator_value.hpp"

#include <charconv>

namespace velmora {

VELMORA_COMPONENT(JobIndicatorValueController, 450, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorValueController>(app.require<JobIndicatorValueService>());
});

namespace {
using C = JobIndicatorValueController;

// A whole number of 64 bits, optionally negative; nothing else.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t n = 0;
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

void value_routes(http::RouteSet& set) {
    set.get("/select/{id}", http::enveloped([](http::Request& req) {
                return ready(controller_of<C>(req)->select(std::string(req.param("id"))));
            }));
    set.get("/select_by_job_device_id/{job_device_id}/job_indicator_id/{job_indicator_id}/range/{duration_ms}",
            [](http::Request& req) -> boost::asio::awaitable<http::Response> {
                auto duration = whole_number(req.param("duration_ms"));
                if (!duration) {
                    co_return http::Response::text(400, "Invalid URL: duration_ms must be a whole number");
                }
                co_return http::envelope(controller_of<C>(req)->select_by_device_indicator_range(
                    std::string(req.param("job_device_id")), std::string(req.param("job_indicator_id")), *duration));
            });
}
}  // namespace

VELMORA_ROUTES("/job_indicator_value", value_routes);

}  // namespace velmora
