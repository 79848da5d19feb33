// Controller of "/account": sign-in and registration through the account
// service, its code and password routes, the token hand-over, sign-out and
// account deletion, and the held token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/control/control_component.hpp"
#include "core/api/server/account_records.hpp"

namespace velmora {

class AccountTokenService;

class AccountController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit AccountController(std::shared_ptr<AccountTokenService> tokens) : tokens_(std::move(tokens)) {}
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

private:
    // Sends `body` (none: no body) to the account-service path under the held
    // token; any code but 200 fails with that code and message.
    static Task<void> forward(std::string path, std::optional<nlohmann::json> body);
    // A client login or registration, then the sign-in with its token.
    Task<void> sign_in(std::string path, nlohmann::json body) const;

    std::shared_ptr<AccountTokenService> tokens_;
};

}  // namespace velmora
