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
    if (meta.ended || meta.step == LoginStep::GaveUp || meta.step == LoginStep::LoggedIn ||
        meta.login_type.kind == Kind::Disabled) {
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
    if (meta.login_type.kind == Kind::Disabled) return std::nullopt;

    const auto& t = meta.login_type;
    const bool all_sent = credentials_sent(meta);
    if (all_sent) {
        for (char c : bytes) meta.lines_after_last += c == '\n';
    }

    const auto tail = meta.echo_tail();
    const auto& p = *meta.patterns;
    auto waiting = telnet::prompt_text::waiting_line(tail);
    if (waiting && p.is_device_prompt(*waiting)) {
        if (meta.step != LoginStep::WaitingPrompt) meta.step = LoginStep::LoggedIn;
        meta.ended = true;
        return std::nullopt;
    }
    const bool user_prompt = p.is_username_prompt(tail);
    const bool password_prompt = !user_prompt && p.is_password_prompt(tail);
    std::optional<LoginAction> action;
    switch (meta.step) {
        case LoginStep::WaitingPrompt:
            if (user_prompt) {
                action = LoginAction{t.username, LoginStep::UsernameSent};
            } else if (password_prompt && t.kind == Kind::UsernameAndPassword) {
                action = LoginAction{t.password, LoginStep::PasswordSent};
            }
            break;
        case LoginStep::UsernameSent:
            if (password_prompt && t.kind == Kind::UsernameAndPassword) {
                action = LoginAction{t.password, LoginStep::PasswordSent};
            } else if (user_prompt) {
                action = LoginAction{t.username, LoginStep::UsernameSent};
            }
            break;
        case LoginStep::PasswordSent:
            // The password goes out once: a login prompt after it is a
            // refusal, left to the user.
            if (user_prompt || password_prompt) meta.ended = meta.refused = true;
            break;
        default: break;
    }
    if (!action && all_sent && meta.lines_after_last >= TelnetAuthMeta::kLinesAfterLast) meta.ended = true;
    return action;
}

void end_login(TelnetAuthMeta& meta) { meta.ended = true; }

bool credentials_sent(const TelnetAuthMeta& meta) {
    return meta.step == LoginStep::PasswordSent ||
           (meta.login_type.kind == AuthLoginType::Kind::OnlyUsername && meta.step == LoginStep::UsernameSent);
}

bool login_over(const TelnetAuthMeta& meta) {
    return meta.ended || meta.step == LoginStep::LoggedIn || meta.step == LoginStep::GaveUp;
}

void credential_sent(TelnetAuthMeta& meta, LoginStep next) {
    meta.step = next;
    meta.echo.clear();
    meta.lines_after_last = 0;
}

}  // namespace velmora
