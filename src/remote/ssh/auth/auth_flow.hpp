// User authentication of one SSH connection: the method order, the attempt
// loop and the attempts (password, keyboard-interactive, key pair, agent).
// Internal to the session factory; include from .cpp files only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "remote/ssh/client_session_factory.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace velmora {

// A method of the server's list; the value is the flow's bit for it.
enum class AuthMethodKind : std::uint8_t { Password = 1, PublicKey = 2, KeyboardInteractive = 4 };

// The user's number of a method (1 password, 2 public key, 3 keyboard-interactive).
std::int16_t auth_method_code(AuthMethodKind kind);
std::optional<AuthMethodKind> auth_method_from_code(std::int64_t code);
// The methods of a library mask, in the fixed candidate order.
std::vector<AuthMethodKind> auth_methods_from_mask(int mask);

struct AuthAttemptOutcome {
    enum class Kind { Reselect, Rejected, Authenticated, PartialSuccess } kind = Kind::Rejected;
    std::string message{};
    std::int16_t method = 0;
    std::vector<AuthMethodKind> remaining{};

    static AuthAttemptOutcome reselect() { return {Kind::Reselect}; }
    static AuthAttemptOutcome rejected(std::string m) { return {Kind::Rejected, std::move(m)}; }
    static AuthAttemptOutcome authenticated(std::int16_t code) { return {Kind::Authenticated, {}, code}; }
};

// One library reply to an authentication request.
struct AuthReply;
using AuthCall = std::function<int(SshConnection::Session, AuthReply&)>;

struct AuthReply {
    int rc = -1;       // SSH_AUTH_*
    int methods = 0;   // the server's remaining methods on a failure
    std::string error; // the library's text on SSH_AUTH_ERROR
    // Keyboard-interactive information request.
    std::string name, instruction;
    std::vector<std::pair<std::string, bool>> prompts;
};

// `parse_auth_result`: a server reply as an attempt's outcome.
AuthAttemptOutcome parse_auth_result(const AuthReply& reply, std::int16_t method);

// What the flow lends to every attempt of one connection.
struct ClientSessionFactory::AuthRun {
    ClientSessionFactory& factory;
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SshContext> context;
    const SshOpenCallback& callback;
    std::string open_request_id;
    std::string username{};
    bool reselect_allowed = false;

    boost::asio::awaitable<void> authenticate();
    boost::asio::awaitable<std::string> resolve_username();
    boost::asio::awaitable<std::vector<AuthMethodKind>> resolve_auth_preference(
        const std::vector<AuthMethodKind>& server);
    // The method code that authenticated, or none when the user asked to
    // choose the method again.
    boost::asio::awaitable<std::optional<std::int16_t>> authenticate_allowed_methods(
        std::vector<AuthMethodKind> order, std::vector<AuthMethodKind> allowed);

    boost::asio::awaitable<AuthAttemptOutcome> try_password();
    boost::asio::awaitable<AuthAttemptOutcome> try_keyboard_interactive();
    // Ends a keyboard-interactive exchange that the user leaves to choose
    // another method, so that a later attempt starts a new one.
    boost::asio::awaitable<AuthAttemptOutcome> leave_keyboard_interactive();
    boost::asio::awaitable<AuthAttemptOutcome> try_publickey();
    boost::asio::awaitable<AuthAttemptOutcome> try_key_pair();
    boost::asio::awaitable<AuthAttemptOutcome> try_ssh_agent();

    // Emits prompt `step` (data gets a fresh "request_id") with progress
    // max(current + 5, floor) and waits for `expected`, or for a reselect
    // when the run allows one.
    boost::asio::awaitable<SshAuthAnswer> prompt_auth_answer_or_reselect(std::uint16_t step, float floor,
                                                                        nlohmann::json data,
                                                                        SshAuthAnswer expected);
    // Runs one authentication request on the connection's thread, raced
    // against the open's cancellation.
    boost::asio::awaitable<AuthReply> request(AuthCall call);
};

}  // namespace velmora
