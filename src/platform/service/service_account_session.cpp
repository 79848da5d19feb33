// The signed-in state read and ended: the profile, the about record, the local
// sign-out and the background session check.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "core/cloud_provide.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "core/model/ws/resp_event.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The check of each tick, one after another. The loop holds the component
// only while a check runs, so that it ends with the component (in tests; the
// process's own lives as long as the process).
asio::awaitable<void> run_session_loop(std::weak_ptr<const AccountTokenService> weak,
                                       std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks fall due at fixed steps from the first; one that is already due
    // when a check ends comes at once, so missed ticks are caught up.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->validate_session();
        }
        due += period;
    }
}

}  // namespace

AccountTokenService::Task<RespUserAccount> AccountTokenService::profile() const {
    std::optional<std::string> token = co_await get_token();
    if (!token) throw to_error(ResultCode::Unauthorized);
    auto request = BaseApiService::api_get("/api/userApi/profile");
    auto answer = co_await BaseApiService::api_send<RespUserAccount>(std::move(request));
    if (answer.code == 200) {
        if (!answer.data) throw Error("profile data is empty");
        co_return std::move(*answer.data);
    }
    if (answer.code != 401) throw Error(answer.message);
    spdlog::error("[account] 账号令牌已失效, 强制登出: {}", answer.message);
    try {
        co_await delete_token();
    } catch (const std::exception&) {
    }
    throw BizError(401, answer.message).to_error();
}

AccountTokenService::Task<RespAboutInfo> AccountTokenService::about_info() const {
    auto version = BaseApiService::api_version();
    if (!version) throw Error("api version not initialized");
    std::optional<std::string> site;
    try {
        server::SystemConfig cfg = co_await config_->fetch_system_config();
        site = std::move(cfg.website_url);
    } catch (const std::exception& e) {
        spdlog::warn("[account] 获取官网地址失败(离线?): {}", detailed(e));
    }
    RespAboutInfo info{*version, "linux", std::nullopt, std::nullopt, std::nullopt};
    if (!site) co_return info;
    auto text = utf8_util::trim(*site);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) co_return info;
    info.website_url = std::string(text);
    info.privacy_url = *info.website_url + "/privacy";
    info.terms_url = *info.website_url + "/terms";
    co_return info;
}

AccountTokenService::Task<void> AccountTokenService::delete_token() const {
    auto dao = get_dao();
    co_await dao->delete_by_id(std::string(kRowId));
    BaseApiService::api_set_token(std::nullopt);
    cloud_provide::update_cloud_key(std::nullopt);
    ws_->broadcast_all(RespEventAccount{RespEventAccount::Logout{}}.to_resp());
}

void AccountTokenService::spawn_session_loop() const {
    asio::co_spawn(runtime::io(), run_session_loop(weak_from_this(), session_period_), asio::detached);
}

AccountTokenService::Task<void> AccountTokenService::validate_session() const {
    std::optional<std::string> token;
    try {
        token = co_await get_token();
    } catch (const std::exception& e) {
        spdlog::warn("[account] 读取本地令牌失败, 跳过本次会话校验: {}", loggable(e));
        co_return;
    }
    if (!token) co_return;

    auto outcome = co_await register_device(std::move(*token));
    if (auto* rejected = std::get_if<RegisterOutcome::Rejected>(&outcome.kind)) {
        spdlog::error("[account] 登录令牌已失效, 强制登出: {}", rejected->code);
        try {
            co_await delete_token();
        } catch (...) {
        }
        ws_->broadcast_all(
            RespEventAccount{RespEventAccount::LoginError{login_error_payload(rejected->code)}}.to_resp());
    } else if (auto* failed = std::get_if<RegisterOutcome::Failed>(&outcome.kind)) {
        spdlog::warn("[account] 设备注册被拒绝, 等待下次校验: {}", failed->message);
    } else if (auto* broken = std::get_if<RegisterOutcome::Error>(&outcome.kind)) {
        spdlog::warn("[account] 会话校验请求失败(离线?), 稍后重试: {}", broken->log_text());
    }
}

}  // namespace velmora
