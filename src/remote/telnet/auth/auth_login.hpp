// The automatic login of an interactive Telnet terminal: it watches the first
// output and answers the login prompt with the stored user name and the
// password prompt with the stored password, then stops at the device prompt.
// Credentials go only to a recognised prompt, never into the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/telnet/prompt/prompt_pattern.hpp"
#include "remote/telnet/telnet_types.hpp"

namespace velmora {

enum class LoginStep : std::uint8_t { WaitingPrompt = 0, GaveUp = 1, UsernameSent = 2, PasswordSent = 3, LoggedIn = 4 };

struct AuthLoginType {
    enum class Kind : std::uint8_t { Pending, Disabled, OnlyUsername, UsernameAndPassword };
    Kind kind = Kind::Pending;
    std::string username;
    std::string password;
};

// One per session: a new open starts it afresh.
struct TelnetAuthMeta {
    static constexpr std::size_t kEchoMax = 4096;
    static constexpr std::size_t kTail = 512;
    static constexpr std::int16_t kMaxChunks = 30;
    // Lines received after the last credential before the login is over
    // even without a recognised device prompt.
    static constexpr std::uint32_t kLinesAfterLast = 10;

    std::string echo;
    std::optional<telnet::TelnetPromptPattern> patterns;
    AuthLoginType login_type;
    std::int16_t chunks = 0;
    LoginStep step = LoginStep::WaitingPrompt;
    // Nothing more is typed on the user's behalf: set by a device prompt,
    // by the user typing, by the line limit after the last credential, or by
    // a login prompt after the password (a refused login). `step` keeps the
    // progress reached.
    bool ended = false;
    // Ended by a login prompt after the password: the device refused it.
    bool refused = false;
    std::uint32_t lines_after_last = 0;

    void push_echo(std::string_view bytes);
    std::string echo_tail() const;
};

std::optional<std::string> resolve_credential(const std::optional<std::string>& text);
// The text and one CR, no LF.
std::string format_credential_line(std::string_view credential);
AuthLoginType init_auth_login_type(const TelnetContext& context);

struct LoginAction {
    std::string credential;
    LoginStep next;
};
// One login step over one data chunk; the credential to send, if any. The
// caller sends it and then calls `sent` (or disables the login on failure).
std::optional<LoginAction> login_step(TelnetAuthMeta& meta, const TelnetContext* context, std::string_view bytes);
void credential_sent(TelnetAuthMeta& meta, LoginStep next);
// Every credential of the login has gone out: the password, or the user name
// of a login without one.
bool credentials_sent(const TelnetAuthMeta& meta);
// Nothing more will be typed on the user's behalf, whichever way it ended.
bool login_over(const TelnetAuthMeta& meta);
// The user typed: the login is theirs from here on.
void end_login(TelnetAuthMeta& meta);

}  // namespace velmora
