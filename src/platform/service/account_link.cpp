// The account component's start and the "velmora" links that carry sign-in tokens.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/url_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_account_token.hpp"

namespace asio = boost::asio;

namespace velmora {

std::optional<std::string> parse_deep_link_token(std::string_view input) {
    const std::string_view text = utf8_util::trim(input);
    if (auto url = url_util::parse(text); url && url->scheme == "velmora" && url->query) {
        auto token = url_util::form_value(*url->query, "token");
        if (token && !token->empty()) return token;
    }
    // Texts a URL reader refuses (or whose first token is empty) still carry
    // their token in a "token=" piece of the query, taken as it is.
    constexpr std::string_view prefix = "velmora://";
    const auto question = text.find('?');
    if (!text.starts_with(prefix) || question == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(question + 1);
    for (;;) {
        const auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        piece = piece.substr(0, piece.find('#'));
        if (piece.starts_with("token=") && piece.size() > 6) return std::string(piece.substr(6));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

void AccountTokenService::apply_deep_link(const std::string& url) const {
    auto token = parse_deep_link_token(url);
    if (!token) {
        // The text up to its first "token=": whatever follows may be a secret.
        spdlog::warn("[account] deep link ignored, no token: {}", std::string_view(url).substr(0, url.find("token=")));
        return;
    }
    spdlog::info("[account] deep link token accepted, len={}", token->size());
    asio::co_spawn(
        runtime::io(),
        [self = shared_from_this(), token = std::move(*token)]() -> asio::awaitable<void> {
            try {
                co_await self->save_token(token);
                spdlog::info("[account] deep link save_token ok");
            } catch (const std::exception& e) {
                spdlog::error("[account] deep link save_token failed: {}", loggable(e));
            }
        },
        asio::detached);
}

asio::awaitable<void> AccountTokenService::start() {
    // The client's version is set by the account client's set-up, before any
    // component starts.

    // The shell outlives the component only in tests; links that come then are dropped.
    shell_->on_deep_link([weak = weak_from_this()](const std::vector<std::string>& urls) {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& url : urls) self->apply_deep_link(url);
    });

    std::vector<std::string> launch_tokens;
    for (const auto& url : shell_->latest_deep_links())
        if (auto token = parse_deep_link_token(url)) launch_tokens.push_back(std::move(*token));

    // The sign-in of an earlier run is in force again, without a request.
    if (auto stored = co_await get_token()) BaseApiService::api_set_token(std::move(*stored));

    spawn_session_loop();

    // The launch sign-ins wait for the account service, so the start-up does
    // not: they run after it, one after another in their order, each bounded
    // by its request's time limit.
    if (launch_tokens.empty()) co_return;
    TaskGroup::global().spawn([](std::shared_ptr<const AccountTokenService> self,
                                 std::vector<std::string> tokens) -> asio::awaitable<void> {
        // The settings service starts beside this component: on a first
        // launch its row (and with it the device id) may not exist yet.
        co_await self->config_->ensure_default_config();
        for (const auto& token : tokens) {
            try {
                co_await self->save_token(token);
            } catch (const std::exception& e) {
                spdlog::error("[account] deep link save_token failed: {}", loggable(e));
            }
        }
    }(shared_from_this(), std::move(launch_tokens)));
}

}  // namespace velmora
