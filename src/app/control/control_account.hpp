// Controller of "/account": sign-in and registration through the account
// service, its code and password routes, the token hand-over, sign-out and
// account deletion, the held token, the profile and about pages, the sign-in,
// account-centre and site pages opened in the browser, and the feedback and
// error reports forwarded to the account service.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/control/control_component.hpp"
#include "core/api/server/account_records.hpp"

namespace velmora {

class AccountTokenService;
class ConfigService;
class DesktopShell;

class AccountController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    AccountController(std::shared_ptr<AccountTokenService> tokens, std::shared_ptr<ConfigService> config,
                      std::shared_ptr<DesktopShell> shell)
        : tokens_(std::move(tokens)), config_(std::move(config)), shell_(std::move(shell)) {}
    std::string_view name() const override { return "AccountController"; }

    Task<ResultModel<>> client_login(ReqAccountLogin req) const;
    Task<ResultModel<>> register_user(ReqAccountRegister req) const;
    Task<ResultModel<>> register_code(ReqAccountEmail req) const;
    Task<ResultModel<>> reset_code(ReqAccountEmail req) const;
    Task<ResultModel<>> reset_password(ReqAccountRegister req) const;
    Task<ResultModel<>> delete_code() const;
    Task<ResultModel<>> delete_account(ReqAccountCode req) const;
    Task<ResultModel<>> callback(std::string token) const;
    Task<ResultModel<>> logout() const;
    ResultModel<std::optional<std::string>> token() const;

    Task<ResultModel<RespAboutInfo>> about() const;
    Task<ResultModel<RespUserAccount>> profile() const;
    // The sign-in page with "velmora=1" added to its query, opened.
    Task<ResultModel<RespLoginUrl>> login_url() const;
    // The account centre, opened as stored.
    Task<ResultModel<RespLoginUrl>> portal_url() const;
    // "website", "privacy" or "terms" of the about record, opened.
    Task<ResultModel<>> open_site(std::string kind) const;
    Task<ResultModel<>> feedback(ReqFeedback req) const;
    Task<ResultModel<>> report_error(ReqReportError req) const;

private:
    // Sends `body` (none: no body) to the account-service path under the held
    // token; any code but 200 fails with that code and message.
    static Task<void> forward(std::string path, std::optional<nlohmann::json> body);
    // A client login or registration, then the sign-in with its token.
    Task<void> sign_in(std::string path, nlohmann::json body) const;

    // A feedback or error report under the held token: 40020 without one.
    Task<void> report(std::string path, nlohmann::json body) const;
    // The refreshed sign-in (login) or account-centre address, opened.
    Task<RespLoginUrl> open_address(bool login) const;
    Task<void> open_page(std::string kind) const;

    std::shared_ptr<AccountTokenService> tokens_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<DesktopShell> shell_;
};

}  // namespace velmora
