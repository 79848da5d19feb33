#include "app/control/control_account.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"
#include "core/url_util.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"

namespace velmora {

namespace {

// Bodies sent to the account service: keys in alphabetical order (the order
// of the JSON library's objects).
std::string body_text(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A POST under the held token, when there is one.
ApiRequest post(std::string_view path, const std::optional<nlohmann::json>& body) {
    auto request = BaseApiService::api_post(path);
    if (body) request.json_body(body_text(*body));
    return request;
}

nlohmann::json credentials(const ReqAccountRegister& req) {
    return {{"code", req.code}, {"email", req.email}, {"password", req.password}};
}

}  // namespace

AccountController::Task<void> AccountController::forward(std::string path, std::optional<nlohmann::json> body) {
    auto answer = co_await BaseApiService::api_send<json::Value>(post(path, body));
    if (answer.code != 200) throw BizError(answer.code, std::move(answer.message)).to_error();
}

AccountController::Task<void> AccountController::sign_in(std::string path, nlohmann::json body) const {
    auto answer = co_await BaseApiService::api_send<RespAccountToken>(post(path, body));
    co_await tokens_->save_token(AccountTokenService::require_cloud_token(std::move(answer)));
}

AccountController::Task<ResultModel<>> AccountController::client_login(ReqAccountLogin req) const {
    return result_of(sign_in("/api/userApi/clientLogin", {{"email", req.email}, {"password", req.password}}));
}

AccountController::Task<ResultModel<>> AccountController::register_user(ReqAccountRegister req) const {
    return result_of(sign_in("/api/userApi/registerUser", credentials(req)));
}

AccountController::Task<ResultModel<>> AccountController::register_code(ReqAccountEmail req) const {
    return result_of(forward("/api/userApi/registerCode", nlohmann::json{{"email", req.email}}));
}

AccountController::Task<ResultModel<>> AccountController::reset_code(ReqAccountEmail req) const {
    return result_of(forward("/api/userApi/resetCode", nlohmann::json{{"email", req.email}}));
}

AccountController::Task<ResultModel<>> AccountController::reset_password(ReqAccountRegister req) const {
    return result_of(forward("/api/userApi/resetPassword", credentials(req)));
}

AccountController::Task<ResultModel<>> AccountController::delete_code() const {
    return result_of(forward("/api/userApi/deleteCode", std::nullopt));
}

AccountController::Task<ResultModel<>> AccountController::delete_account(ReqAccountCode req) const {
    // Named locals, not temporaries inside the co_await, for this compiler.
    std::string path = "/api/userApi/deleteAccount";
    std::optional<nlohmann::json> body = nlohmann::json{{"code", req.code}};
    auto deleted = co_await result_of(forward(std::move(path), std::move(body)));
    if (deleted.code != 200) co_return deleted;
    co_return co_await result_of(tokens_->delete_token());
}

AccountController::Task<ResultModel<>> AccountController::callback(std::string token) const {
    return result_of(tokens_->save_token(std::move(token)));
}

AccountController::Task<ResultModel<>> AccountController::logout() const { return result_of(tokens_->delete_token()); }

ResultModel<std::optional<std::string>> AccountController::token() const {
    return ResultModel<std::optional<std::string>>::ok(BaseApiService::api_token());
}

VELMORA_COMPONENT(AccountController, 420, [](AppRegistry& app) {
    return std::make_shared<AccountController>(app.require<AccountTokenService>());
});

namespace {

template <class Body, class Method>
void json_route(http::RouteSet& set, std::string_view path, Method method) {
    set.post(path, http::with_json<Body>([method](http::Request& req, Body body) {
        return (*controller_of<AccountController>(req).*method)(std::move(body));
    }));
}

void account_routes(http::RouteSet& set) {
    json_route<ReqAccountLogin>(set, "/client_login", &AccountController::client_login);
    json_route<ReqAccountRegister>(set, "/register", &AccountController::register_user);
    json_route<ReqAccountEmail>(set, "/register_code", &AccountController::register_code);
    json_route<ReqAccountEmail>(set, "/reset_code", &AccountController::reset_code);
    json_route<ReqAccountRegister>(set, "/reset_password", &AccountController::reset_password);
    json_route<ReqAccountCode>(set, "/delete_account", &AccountController::delete_account);
    set.post("/delete_code", http::enveloped([](http::Request& req) {
        return controller_of<AccountController>(req)->delete_code();
    }));
    // The query's token: the first "token" pair, form-decoded.
    set.get("/callback", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto token = url_util::form_value(req.query, "token");
        if (!token) co_return http::Response::text(400, "Failed to deserialize query string: missing field `token`");
        co_return http::envelope(co_await controller_of<AccountController>(req)->callback(std::move(*token)));
    });
    set.del("/logout", http::enveloped([](http::Request& req) {
        return controller_of<AccountController>(req)->logout();
    }));
    set.get("/token", http::enveloped([](http::Request& req) {
        return ready(controller_of<AccountController>(req)->token());
    }));
}

}  // namespace

VELMORA_ROUTES("/account", account_routes);

}  // namespace velmora
