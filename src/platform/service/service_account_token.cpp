#include "platform/service/service_account_token.hpp"

#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/cloud_provide.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/main_window.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace {

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

// The log line of a refused registration, by its code.
const char* rejection_line(std::string_view code) {
    if (code == "41012") return "[account] 设备数量超限, 取消本次登录";
    if (code == "41011") return "[account] 账号已禁用, 取消本次登录";
    return "[account] 登录令牌已失效, 取消本次登录";
}

template <class Form>
std::string error_text(const std::exception_ptr& error, Form form) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return form(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string RegisterOutcome::Error::text() const {
    return error_text(error, [](const std::exception& e) { return detailed(e); });
}

std::string RegisterOutcome::Error::log_text() const {
    return error_text(error, [](const std::exception& e) { return loggable(e); });
}

AccountTokenService::AccountTokenService(std::shared_ptr<DesktopShell> shell, std::shared_ptr<WsManager> ws,
                                         std::shared_ptr<ConfigService> config, std::shared_ptr<AccountTokenDao> dao,
                                         std::chrono::milliseconds session_period)
    : BaseService(std::move(dao)),
      shell_(std::move(shell)),
      ws_(std::move(ws)),
      config_(std::move(config)),
      session_period_(session_period) {}

std::string AccountTokenService::login_error_payload(std::string_view code) {
    if (code == "41011" || code == "41012" || code == "401") return std::string(code);
    return "Login has expired: this device may have been removed on the website";
}

std::string AccountTokenService::require_cloud_token(server::ResultModel<RespAccountToken> answer) {
    if (answer.code != 200) throw BizError(answer.code, std::move(answer.message)).to_error();
    if (!answer.data || utf8_util::trim(answer.data->token).empty()) throw to_error(ResultCode::TokenEmpty);
    return std::move(answer.data->token);
}

AccountTokenService::Task<std::optional<std::string>> AccountTokenService::get_token() const {
    auto dao = get_dao();
    auto row = co_await dao->find_by_id(std::string(kRowId));
    if (!row) co_return std::nullopt;
    std::string token = row->read()->token;
    if (token.empty()) co_return std::nullopt;
    co_return token;
}

AccountTokenService::Task<RegisterOutcome> AccountTokenService::register_device(std::string token) const {
    try {
        std::string device_id = co_await config_->ensure_client_device_id();
        // Keys in this order, whatever the JSON library's own order.
        nlohmann::ordered_json body;
        body["deviceId"] = device_id;
        body["deviceName"] = host_name();
        body["platform"] = "linux";
        body["version"] = BaseApiService::api_version().value_or("");
        auto request = BaseApiService::api_request("POST", "/api/deviceApi/register", std::move(token));
        request.json_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto answer = co_await BaseApiService::api_send<json::Value>(std::move(request));
        switch (answer.code) {
            case 200:
            case 426:
                co_return RegisterOutcome{RegisterOutcome::Registered{}};
            case 401:
            case 41011:
            case 41012:
                co_return RegisterOutcome{RegisterOutcome::Rejected{std::to_string(answer.code)}};
            default:
                co_return RegisterOutcome{RegisterOutcome::Failed{std::move(answer.message)}};
        }
    } catch (...) {
        co_return RegisterOutcome{RegisterOutcome::Error{std::current_exception()}};
    }
}

AccountTokenService::Task<void> AccountTokenService::save_token(std::string raw) const {
    std::string token(utf8_util::trim(raw));
    if (token.empty()) throw to_error(ResultCode::TokenEmpty);
    // Never the token itself: its length only.
    spdlog::info("[account] save_token begin, len={}", token.size());

    auto outcome = co_await register_device(token);
    auto refuse = [&](const std::string& payload) {
        ws_->broadcast_all(RespEventAccount{RespEventAccount::LoginError{payload}}.to_resp());
    };
    if (auto* rejected = std::get_if<RegisterOutcome::Rejected>(&outcome.kind)) {
        auto payload = login_error_payload(rejected->code);
        spdlog::error("{}", rejection_line(rejected->code));
        refuse(payload);
        throw Error(payload);
    }
    if (auto* failed = std::get_if<RegisterOutcome::Failed>(&outcome.kind)) {
        spdlog::error("[account] 设备注册被拒绝, 取消本次登录: {}", failed->message);
        refuse(failed->message);
        throw Error(failed->message);
    }
    if (auto* broken = std::get_if<RegisterOutcome::Error>(&outcome.kind)) {
        spdlog::error("[account] 设备注册失败, 取消本次登录: {}", broken->log_text());
        refuse(broken->text());
        std::rethrow_exception(broken->error);
    }

    auto dao = get_dao();
    Model row;
    row.id = std::string(kRowId);
    row.token = token;
    if (co_await dao->find_by_id(std::string(kRowId))) {
        co_await dao->update(std::move(row));
    } else {
        co_await dao->insert(std::move(row));
    }
    BaseApiService::api_set_token(token);
    cloud_provide::update_cloud_key(token);
    ws_->broadcast_all(RespEventAccount{RespEventAccount::Login{token}}.to_resp());
    show_main_window_with_attention(*shell_);
}

VELMORA_COMPONENT(AccountTokenService, 200, [](AppRegistry& app) {
    return std::make_shared<AccountTokenService>(app.require<DesktopShell>(), app.require<WsManager>(),
                                                 app.require<ConfigService>(), app.require<AccountTokenDao>());
});
VELMORA_AI_CRUD_OVER(AccountTokenService, 26);

}  // namespace velmora
