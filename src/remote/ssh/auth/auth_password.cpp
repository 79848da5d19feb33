#include <libssh/libssh.h>

#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/ssh/auth/auth_flow.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// The profile's password without surrounding white space; none when blank.
std::optional<std::string> resolve_password_from_context(const SshContext& context) {
    auto base = entity::get_base(context.config.get());
    if (!base.password) return std::nullopt;
    auto text = utf8_util::trim(*base.password);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::try_password() {
    std::optional<std::string> last_error;
    // A refused password is never sent again without a new answer.
    std::optional<std::string> candidate = resolve_password_from_context(*context);
    for (;;) {
        if (!candidate) {
            nlohmann::json data = nlohmann::json::object();
            std::uint16_t step = 212;
            if (last_error) {
                step = 213;
                data["last_error"] = *last_error;
            }
            auto answer = co_await prompt_auth_answer_or_reselect(step, 65.0f, std::move(data),
                                                                  SshAuthAnswer::PasswordUpdated);
            if (answer == SshAuthAnswer::ReselectRequested) co_return AuthAttemptOutcome::reselect();
            candidate = resolve_password_from_context(*context);
            if (!candidate) throw Error("Password is empty");
        }
        std::string user = username;
        std::string password = std::move(*candidate);
        candidate.reset();
        AuthCall call = [user, password](SshConnection::Session s, AuthReply&) {
            return ssh_userauth_password(s, user.c_str(), password.c_str());
        };
        auto reply = co_await request(std::move(call));
        switch (reply.rc) {
            case SSH_AUTH_SUCCESS: co_return AuthAttemptOutcome::authenticated(1);
            case SSH_AUTH_PARTIAL: co_return parse_auth_result(reply, 1);
            case SSH_AUTH_DENIED: last_error = "Password rejected by server"; break;
            default: throw Error("SSH authenticate_password failed: " + reply.error);
        }
    }
}

}  // namespace velmora
