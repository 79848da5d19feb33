// The account component: whether this installation is signed in to the account
// service. It signs in (registering this machine as a device of the account),
// signs out, checks the session in the background, and signs in with the
// tokens of "velmora" links. Its table `account_token` holds at most the row
// "000000"; the assistant reads it (notify code 26).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/dao/dao_account_token.hpp"
#include "base/service/service_base.hpp"
#include "core/api/server/account_records.hpp"
#include "core/api/server/result_model.hpp"

namespace velmora {

class ConfigService;
class DesktopShell;
class WsManager;

// How the account service answered a device registration.
struct RegisterOutcome {
    // 200 or 426.
    struct Registered {};
    // 401, 41011 or 41012, as decimal text.
    struct Rejected {
        std::string code;
    };
    // Any other code, with the service's message.
    struct Failed {
        std::string message;
    };
    // No device id, a request that could not be sent, an answer that could not be read.
    struct Error {
        std::exception_ptr error;
        // "message: cause: ...", and the same in its form for log lines.
        std::string text() const;
        std::string log_text() const;
    };
    std::variant<Registered, Rejected, Failed, Error> kind;
};

// The token of a "velmora" link: the first "token" pair of the URL's query,
// decoded, else the raw "token=" piece of a text starting "velmora://".
std::optional<std::string> parse_deep_link_token(std::string_view text);

class AccountTokenService : public BaseService<AccountTokenDao>,
                            public std::enable_shared_from_this<AccountTokenService> {
public:
    static constexpr std::string_view kRowId = "000000";
    static constexpr std::chrono::milliseconds kSessionPeriod{300'000};

    AccountTokenService(std::shared_ptr<DesktopShell> shell, std::shared_ptr<WsManager> ws,
                        std::shared_ptr<ConfigService> config, std::shared_ptr<AccountTokenDao> dao,
                        std::chrono::milliseconds session_period = kSessionPeriod);

    std::string_view name() const override { return "AccountTokenService"; }
    // Link handler, launch links, the stored sign-in put in force, the
    // session loop, then a sign-in with each launch link's token in turn.
    boost::asio::awaitable<void> start() override;

    // The sign-in: registers this machine under `token` (trimmed), then stores
    // it, makes it the client's bearer token and the cloud models' key,
    // announces it (140) and shows the main window. A refused registration
    // announces 143 and changes nothing. A blank token fails with 40019.
    Task<void> save_token(std::string token) const;
    // Never throws: every failure is an outcome.
    Task<RegisterOutcome> register_device(std::string token) const;
    // The stored token; none without a row or with an empty token.
    Task<std::optional<std::string>> get_token() const;
    // The signed-in user from the account service: 401 without a stored
    // token; the service's 401 signs out (141) and fails with its code and
    // message; "profile data is empty" for 200 without data.
    Task<RespUserAccount> profile() const;
    // Version, platform and the maker's site addresses; offline the three
    // addresses are null. Never fails.
    Task<RespAboutInfo> about_info() const;
    // The sign-out, local only: row deleted, bearer token and cloud key
    // cleared, 141 announced. A failed delete changes nothing else.
    Task<void> delete_token() const;

    // The token of a client-login or registration answer: 40019 when 200
    // carries none (or a blank one), the service's code and message otherwise.
    static std::string require_cloud_token(server::ResultModel<RespAccountToken> answer);
    // What the interface is told of a refused sign-in or session.
    static std::string login_error_payload(std::string_view code);

    // Handles one opened link without waiting: the sign-in runs in the background.
    void apply_deep_link(const std::string& url) const;

    // Starts the session check: at once, then every period; ticks missed while
    // a check ran follow at once. Only a refused device signs out.
    void spawn_session_loop() const;
    Task<void> validate_session() const;

private:
    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ConfigService> config_;
    std::chrono::milliseconds session_period_;
};

}  // namespace velmora
