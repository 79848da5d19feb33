#include <libssh/libssh.h>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/ssh/auth/auth_flow.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// Takes the reply's information request while still on the connection's thread.
int read_info_request(SshConnection::Session s, int rc, AuthReply& reply) {
    if (rc != SSH_AUTH_INFO) return rc;
    const char* name = ssh_userauth_kbdint_getname(s);
    const char* instruction = ssh_userauth_kbdint_getinstruction(s);
    reply.name = name ? name : "";
    reply.instruction = instruction ? instruction : "";
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        reply.prompts.emplace_back(text ? text : "", echo != 0);
    }
    return rc;
}

// The stored answers, passed on exactly as saved.
std::vector<std::string> read_keyboard_answers(const SshContext& context) {
    auto answers = entity::config_ssh::get_keyboard_interactive_answers(context.config.get());
    if (!answers) throw Error("Keyboard-interactive answers missing");
    return *answers;
}

// Answers every question of the pending information request with nothing.
int answer_blank(SshConnection::Session s, AuthReply& reply) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), "") < 0) return SSH_AUTH_ERROR;
    }
    return read_info_request(s, ssh_userauth_kbdint(s, nullptr, nullptr), reply);
}

// Rounds a server may add to an exchange that is being left.
constexpr int kLeaveRounds = 8;

}  // namespace

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::leave_keyboard_interactive() {
    // The library keeps the server's questions until they are answered and
    // would answer them at the next keyboard-interactive attempt instead of
    // starting anew: the exchange is ended here, with blank answers.
    for (int round = 0; round < kLeaveRounds; ++round) {
        auto reply = co_await request(answer_blank);
        switch (reply.rc) {
            case SSH_AUTH_INFO: continue;
            case SSH_AUTH_DENIED: co_return AuthAttemptOutcome::reselect();
            // The server moved on all the same: follow it.
            case SSH_AUTH_SUCCESS: co_return AuthAttemptOutcome::authenticated(3);
            case SSH_AUTH_PARTIAL: co_return parse_auth_result(reply, 3);
            default: throw Error("SSH keyboard-interactive respond failed: " + reply.error);
        }
    }
    throw Error("SSH keyboard-interactive exchange could not be left: the server kept asking");
}

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::try_keyboard_interactive() {
    bool prompted = false;
    std::string user = username;
    AuthCall call = [user](SshConnection::Session s, AuthReply& r) {
        return read_info_request(s, ssh_userauth_kbdint(s, user.c_str(), nullptr), r);
    };
    auto reply = co_await request(std::move(call));
    if (reply.rc == SSH_AUTH_ERROR || reply.rc == SSH_AUTH_AGAIN) {
        throw Error("SSH keyboard-interactive start failed: " + reply.error);
    }
    for (;;) {
        callback.ensure_not_cancelled();
        switch (reply.rc) {
            case SSH_AUTH_SUCCESS: co_return AuthAttemptOutcome::authenticated(3);
            case SSH_AUTH_PARTIAL: co_return parse_auth_result(reply, 3);
            case SSH_AUTH_DENIED:
                co_return AuthAttemptOutcome::rejected("Keyboard-interactive authentication rejected by server");
            default: break;
        }
        std::vector<std::string> answers;
        if (!reply.prompts.empty()) {
            InteractivePrompt prompt;
            prompt.name = reply.name;
            prompt.instruction = reply.instruction;
            for (auto& [text, echo] : reply.prompts) prompt.questions.push_back({text, echo});
            std::uint16_t step = prompted ? 219 : 218;
            prompted = true;
            auto data = nlohmann::json::parse(json::to_text(prompt));
            auto answer = co_await prompt_auth_answer_or_reselect(step, 65.0f, std::move(data),
                                                                  SshAuthAnswer::KeyboardInteractiveUpdated);
            if (answer == SshAuthAnswer::ReselectRequested) co_return co_await leave_keyboard_interactive();
            answers = read_keyboard_answers(*context);
            if (answers.size() != reply.prompts.size()) throw Error("Keyboard-interactive answer count mismatch");
        }
        AuthCall call = [answers = std::move(answers)](SshConnection::Session s, AuthReply& r) {
            for (std::size_t i = 0; i < answers.size(); ++i) {
                if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0) {
                    return static_cast<int>(SSH_AUTH_ERROR);
                }
            }
            return read_info_request(s, ssh_userauth_kbdint(s, nullptr, nullptr), r);
        };
        reply = co_await request(std::move(call));
        if (reply.rc == SSH_AUTH_ERROR || reply.rc == SSH_AUTH_AGAIN) {
            throw Error("SSH keyboard-interactive respond failed: " + reply.error);
        }
    }
}

}  // namespace velmora
