#include "remote/telnet/auth/auth_login.hpp"

#include "core/shell_text.hpp"
#include "core/utf8_util.hpp"
#include "remote/telnet/prompt/prompt_text.hpp"

namespace velmora {

namespace {
// Moves `at` forward to the next character boundary.
std::size_t boundary(std::string_view s, std::size_t at) {
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    return at;
}
}  // namespace

void TelnetAuthMeta::push_echo(std::string_view bytes) {
    echo += shell_text::decode_shell_bytes(bytes);
    if (echo.size() > kEchoMax) echo.erase(0, boundary(echo, echo.size() - kEchoMax));
}

std::string TelnetAuthMeta::echo_tail() const {
    std::string_view view(echo);
    if (view.size() > kTail) view = view.substr(boundary(view, view.size() - kTail));
    return telnet::prompt_text::normalize_linefeeds(telnet::prompt_text::strip_ansi_escape_codes(view));
}

std::optional<std::string> resolve_credential(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = utf8_util::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string format_credential_line(std::string_view credential) {
    std::string line(credential);
    line.push_back('\r');
    return line;
}

AuthLoginType init_auth_login_type(const TelnetContext& context) {
    entity::ConfigTermBase base;
    try {
        base = entity::get_base(*context.config.read());
    } catch (const std::exception&) {
        return {AuthLoginType::Kind::Disabled, {}, {}};
    }
    auto user = resolve_credential(base.username);
    auto password = resolve_credential(base.password);
    if (!user) return {AuthLoginType::Kind::Disabled, {}, {}};
    if (!password) return {AuthLoginType::Kind::OnlyUsername, *user, {}};
    return {AuthLoginType::Kind::UsernameAndPassword, *user, *password};
}

std::optional<LoginAction> login_step(TelnetAuthMeta& meta, const TelnetContext* context, std::string_view bytes) {
    using Kind = AuthLoginType::Kind;
    if (meta.step == LoginStep::GaveUp || meta.step == LoginStep::LoggedIn || meta.login_type.kind == Kind::Disabled) {
        return std::nullopt;
    }
    if (meta.chunks >= TelnetAuthMeta::kMaxChunks) {
        meta.step = LoginStep::GaveUp;
        return std::nullopt;
    }
    ++meta.chunks;
    meta.push_echo(bytes);
    if (!context) return std::nullopt;
    if (!meta.patterns) meta.patterns = telnet::TelnetPromptPattern::from_config(*context->config.read());
    if (meta.login_type.kind == Kind::Pending) meta.login_type = init_auth_login_type(*context);

    const auto tail = meta.echo_tail();
    const auto& p = *meta.patterns;
    const auto& t = meta.login_type;
    switch (t.kind) {
        case Kind::OnlyUsername:
            if (meta.step == LoginStep::WaitingPrompt) {
                if (p.is_username_prompt(tail)) return LoginAction{t.username, LoginStep::UsernameSent};
            } else if (meta.step == LoginStep::UsernameSent) {
                if (p.is_device_prompt(tail)) {
                    meta.step = LoginStep::LoggedIn;
                } else if (p.is_username_prompt(tail)) {
                    return LoginAction{t.username, LoginStep::UsernameSent};
                }
            }
            break;
        case Kind::UsernameAndPassword:
            switch (meta.step) {
                case LoginStep::WaitingPrompt:
                    if (p.is_username_prompt(tail)) return LoginAction{t.username, LoginStep::UsernameSent};
                    if (p.is_password_prompt(tail)) return LoginAction{t.password, LoginStep::PasswordSent};
                    break;
                case LoginStep::UsernameSent:
                    if (p.is_password_prompt(tail)) return LoginAction{t.password, LoginStep::PasswordSent};
                    if (p.is_device_prompt(tail)) {
                        meta.step = LoginStep::LoggedIn;
                    } else if (p.is_username_prompt(tail)) {
                        return LoginAction{t.username, LoginStep::UsernameSent};
                    }
                    break;
                case LoginStep::PasswordSent:
                    if (p.is_device_prompt(tail)) {
                        meta.step = LoginStep::LoggedIn;
                    } else if (p.is_username_prompt(tail)) {
                        // Refused: the login starts again, and the prompt
                        // that says so is answered at once (a login program
                        // shows it only once).
                        meta.step = LoginStep::WaitingPrompt;
                        return LoginAction{t.username, LoginStep::UsernameSent};
                    }
                    break;
                default: break;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

void credential_sent(TelnetAuthMeta& meta, LoginStep next) {
    meta.step = next;
    meta.echo.clear();
}

}  // namespace velmora
