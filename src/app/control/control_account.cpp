/*
 * Serves the /account routes by passing requests on to the account service, the token service or
 * the desktop shell. Handlers bound at the end of the file call the public methods. Most of these
 * wrap a private coroutine or a token service call in result_of, so the private ones report
 * failure by throwing and the public ones answer with a ResultModel. Signing in ends by saving a
 * token through tokens_; signing out and deleting the account end by removing it. The login and
 * portal addresses come from config_, the site pages from the token service's about info, and both
 * kinds open in the browser.
 */
#include "app/control/control_account.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"
#include "core/url_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/service_impl_system_util.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace {

// Bodies sent to the account service: keys in alphabetical order (the order
// of the JSON library's objects).
std::string body_text(const nlohmann::json& body) {
    // Compact output with non-ASCII text left as UTF-8. The replace handler swaps invalid UTF-8
    // for the replacement character; the default one would throw on a bad byte in user input.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A POST under the held token, when there is one.
ApiRequest post(std::string_view path, const std::optional<nlohmann::json>& body) {
    auto request = BaseApiService::api_post(path);
    // With nullopt no JSON body is set at all, which is how delete_code posts.
    if (body) request.json_body(body_text(*body));
    return request;
}

nlohmann::json credentials(const ReqAccountRegister& req) {
    return {{"code", req.code}, {"email", req.email}, {"password", req.password}};
}

}  // namespace

// Takes its arguments by value: callers are plain functions that return the task, so references to
// their locals would dangle once it runs.
AccountController::Task<void> AccountController::forward(std::string path, std::optional<nlohmann::json> body) {
    auto answer = co_await BaseApiService::api_send<json::Value>(post(path, body));
    // The answer's data is dropped; a code other than 200 is thrown with the service's own code
    // and message.
    if (answer.code != 200) throw BizError(answer.code, std::move(answer.message)).to_error();
}

AccountController::Task<void> AccountController::sign_in(std::string path, nlohmann::json body) const {
    auto answer = co_await BaseApiService::api_send<RespAccountToken>(post(path, body));
    // The whole answer goes through require_cloud_token first, so when that throws, save_token is
    // not reached and no token is stored.
    co_await tokens_->save_token(AccountTokenService::require_cloud_token(std::move(answer)));
}

AccountController::Task<ResultModel<>> AccountController::client_login(ReqAccountLogin req) const {
    // req ends when this function returns, before the task is done; the JSON body already holds
    // copies of its fields.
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
    // On a refusal the local token stays, so the user can try again with another code. The token
    // goes only after the service has confirmed, also because the request itself is posted under
    // it.
    if (deleted.code != 200) co_return deleted;
    co_return co_await result_of(tokens_->delete_token());
}

AccountController::Task<ResultModel<>> AccountController::callback(std::string token) const {
    return result_of(tokens_->save_token(std::move(token)));
}

AccountController::Task<ResultModel<>> AccountController::logout() const { return result_of(tokens_->delete_token()); }

ResultModel<std::optional<std::string>> AccountController::token() const {
    // Having no token is still an ok result, with an empty optional as its data.
    return ResultModel<std::optional<std::string>>::ok(BaseApiService::api_token());
}

AccountController::Task<ResultModel<RespAboutInfo>> AccountController::about() const {
    return result_of(tokens_->about_info());
}

AccountController::Task<ResultModel<RespUserAccount>> AccountController::profile() const {
    return result_of(tokens_->profile());
}

AccountController::Task<RespLoginUrl> AccountController::open_address(bool login) const {
    std::optional<std::string> address;
    if (login) address = co_await config_->login_url();
    else address = co_await config_->portal_url();
    // A view into address, used only for the blank check: an absent address and one of spaces
    // alone both count as missing.
    auto text = address ? utf8_util::trim(*address) : std::string_view();
    if (text.empty()) {
        // The address read answers none for both: the row tells them apart.
        auto row = co_await config_->select_config();
        if (!row) throw to_error(ResultCode::ConfigMissing);
        throw to_error(ResultCode::AddressMissing);
    }
    std::string url = *address;
    // Marks the login page's address as opened from this program: "a" becomes "a?velmora=1", and
    // "a?b=1" becomes "a?b=1&velmora=1". The portal address stays as configured.
    if (login) url += url.find('?') != std::string::npos ? "&velmora=1" : "?velmora=1";
    open_in_browser(*shell_, url);
    co_return RespLoginUrl{std::move(url)};
}

AccountController::Task<ResultModel<RespLoginUrl>> AccountController::login_url() const {
    return result_of(open_address(true));
}

AccountController::Task<ResultModel<RespLoginUrl>> AccountController::portal_url() const {
    return result_of(open_address(false));
}

AccountController::Task<void> AccountController::open_page(std::string kind) const {
    auto info = co_await tokens_->about_info();
    // Points into info, which lives in this coroutine's frame, so that one check below serves all
    // three kinds. An unknown kind throws, but only after the about info was fetched.
    const std::optional<std::string>* chosen = nullptr;
    if (kind == "website") chosen = &info.website_url;
    else if (kind == "privacy") chosen = &info.privacy_url;
    else if (kind == "terms") chosen = &info.terms_url;
    else throw Error(fmt::format("unknown site kind: {}", kind));
    if (!*chosen) throw to_error(ResultCode::AddressMissing);
    open_in_browser(*shell_, **chosen);
}

AccountController::Task<ResultModel<>> AccountController::open_site(std::string kind) const {
    return result_of(open_page(std::move(kind)));
}

// Shared end of feedback and report_error. The body must be a JSON object, since setting a key on
// an array or a plain value throws.
AccountController::Task<void> AccountController::report(std::string path, nlohmann::json body) const {
    std::optional<std::string> token = co_await tokens_->get_token();
    // Without a token nothing is sent.
    if (!token) throw to_error(ResultCode::AccountTokenMissing);
    body["platform"] = "linux";
    // An unknown version goes out as an empty string, so the key is present either way.
    body["version"] = BaseApiService::api_version().value_or("");
    auto request = post(path, body);
    co_await BaseApiService::api_result<json::Value>(std::move(request));
}

AccountController::Task<ResultModel<>> AccountController::feedback(ReqFeedback req) const {
    auto content = std::string(utf8_util::trim(req.content));
    // Content of spaces alone is refused before any request. This function is no coroutine, so
    // ready wraps the finished answer as a task.
    if (content.empty()) return ready(ResultModel<>::from_error(Error("feedback content cannot be empty")));
    return result_of(report("/api/feedbackApi/submit", nlohmann::json{{"content", std::move(content)}}));
}

AccountController::Task<ResultModel<>> AccountController::report_error(ReqReportError req) const {
    // The stack key is always sent, as null when the client gave none.
    nlohmann::json body{{"message", req.message}, {"source", req.source}, {"stack", nullptr}};
    if (req.stack) body["stack"] = *req.stack;
    return result_of(report("/api/clientErrorApi/report", std::move(body)));
}

VELMORA_COMPONENT(AccountController, 420, [](AppRegistry& app) {
    return std::make_shared<AccountController>(app.require<AccountTokenService>(), app.require<ConfigService>(),
                                               app.require<DesktopShell>());
});

namespace {

using A = AccountController;

// A GET route whose query value `name` (the first pair, form-decoded) goes to
// the method; a query without it is refused with 400.
void query_get(http::RouteSet& set, std::string_view path, std::string name,
               A::Task<ResultModel<>> (A::*method)(std::string) const) {
    // name and method are captured by value because the handler outlives this call. A coroutine
    // lambda's captures stay in the lambda object, not in the frame, so the stored handler must
    // outlive its running calls.
    set.get(path, [name, method](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto value = url_util::form_value(req.query, name);
        if (!value) co_return http::Response::text(400, "Failed to deserialize query string: missing field `" + name + "`");
        auto answer = co_await (*controller_of<A>(req).*method)(std::move(*value));
        co_return http::envelope(answer);
    });
}

void account_routes(http::RouteSet& set) {
    json_post<A, ReqAccountLogin>(set, "/client_login", &A::client_login);
    json_post<A, ReqAccountRegister>(set, "/register", &A::register_user);
    json_post<A, ReqAccountEmail>(set, "/register_code", &A::register_code);
    json_post<A, ReqAccountEmail>(set, "/reset_code", &A::reset_code);
    json_post<A, ReqAccountRegister>(set, "/reset_password", &A::reset_password);
    json_post<A, ReqAccountCode>(set, "/delete_account", &A::delete_account);
    set.post("/delete_code", no_input<A>(&A::delete_code));
    query_get(set, "/callback", "token", &A::callback);
    set.del("/logout", no_input<A>(&A::logout));
    // token() returns its result directly rather than a task, so ready adapts it here.
    set.get("/token", http::enveloped([](http::Request& req) {
        return ready(controller_of<AccountController>(req)->token());
    }));
    json_post<A, ReqFeedback>(set, "/feedback", &A::feedback);
    json_post<A, ReqReportError>(set, "/report_error", &A::report_error);
    set.get("/about", no_input<A>(&A::about));
    set.get("/profile", no_input<A>(&A::profile));
    set.get("/login_url", no_input<A>(&A::login_url));
    set.get("/portal_url", no_input<A>(&A::portal_url));
    query_get(set, "/open_site", "kind", &A::open_site);
}

}  // namespace

VELMORA_ROUTES("/account", account_routes);

}  // namespace velmora
