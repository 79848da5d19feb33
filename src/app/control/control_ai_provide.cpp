/*
 * Answers provider requests through the generic routes, a refresh, and two template reads that
 * build their envelope as JSON text by hand. The template handlers send that text unchanged with
 * HTTP status 200. The lookup by code first parses the path parameter strictly, so the controller
 * sees only valid 16-bit numbers.
 */
#include "app/control/control_ai_provide.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/http/json_route.hpp"

namespace velmora {

namespace {
// ordered_json writes fields in insertion order. An empty array gives
// {"code":200,"message":"OK","data":[]}.
std::string ok_text(const nlohmann::ordered_json& data) {
    return R"({"code":200,"message":"OK","data":)" + data.dump() + "}";
}
}  // namespace

std::string AiProvideController::list_template_provider_info() const {
    // Started as an array, so that no templates gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& info : get_service().template_providers()) list.push_back(provide_template::to_json(info));
    return ok_text(list);
}

std::string AiProvideController::get_template_provider_info(std::int16_t code) const {
    const auto* info = get_service().get_template_provider_info(code);
    // A null pointer means no template has this code. The error sits in the envelope; the handler
    // still sends HTTP status 200.
    if (!info) return ResultModel<>::failure(result_failure(to_error(ResultCode::ProviderNotFound))).to_json();
    return ok_text(provide_template::to_json(*info));
}

VELMORA_COMPONENT(AiProvideController, 450, [](AppRegistry& app) {
    return std::make_shared<AiProvideController>(app.require<AiProvideService>());
});

namespace {
using C = AiProvideController;

// Reads the whole text as a decimal std::int16_t: "12" gives 12 and "-3" gives -3, while "", "+3",
// "12x" and "40000" (above 32767) give nothing.
std::optional<std::int16_t> kind_code(std::string_view text) {
    std::int16_t code = 0;
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    // from_chars stops without an error at the first character it can't use, so for "12x" only the
    // end pointer shows the leftover "x".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return code;
}

void ai_provide_routes(http::RouteSet& set) {
    crud_routes<C>(set, kAllCrudRoutes);
    set.get("/refresh", http::enveloped([](http::Request& req) { return controller_of<C>(req)->refresh(); }));
    set.get("/list_template_provider_info", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::json(200, controller_of<C>(req)->list_template_provider_info());
    });
    set.get("/get_template_provider_info/{provide_id}", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto code = kind_code(req.param("provide_id"));
        if (!code) co_return http::Response::text(400, "Invalid URL: provide_id must be a 16-bit whole number");
        co_return http::Response::json(200, controller_of<C>(req)->get_template_provider_info(*code));
    });
}
}  // namespace

VELMORA_ROUTES("/ai_provide", ai_provide_routes);

}  // namespace velmora
