#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/write.hpp>

#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/race.hpp"
#include "core/utf8_util.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/ssh/auth/auth_flow.hpp"
#include "remote/ssh/auth/ssh_agent_client.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace velmora {

namespace {

constexpr char kAgentFailure = 5;
constexpr char kIdentitiesAnswer = 12;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kSignRequest = 13;

std::string describe(const std::exception& e) {
    if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
    return e.what();
}

// Runs `op` with a time limit; its own failure passes through unchanged.
template <class T>
asio::awaitable<T> bounded(asio::awaitable<T> op, std::chrono::seconds limit) {
    using namespace velmora::race_ops;
    struct Outcome {
        std::exception_ptr error;
        std::optional<T> value;
    };
    auto guarded = [](asio::awaitable<T> inner) -> asio::awaitable<Outcome> {
        Outcome out;
        try {
            out.value.emplace(co_await std::move(inner));
        } catch (...) {
            out.error = std::current_exception();
        }
        co_return out;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (guarded(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw Error("the agent did not answer within " + std::to_string(limit.count()) + "s");
    auto& outcome = std::get<0>(r);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// The agent gets as long as a connect does: an agent that never answers
// cannot hold the open.
std::chrono::seconds agent_limit(const SshContext& context) {
    std::uint64_t seconds = 3;
    try {
        auto base = entity::get_base(context.config.get());
        if (base.connect_timeout_seconds) seconds = std::clamp<std::uint64_t>(*base.connect_timeout_seconds, 3, 120);
    } catch (const std::exception&) {
    }
    return std::chrono::seconds(seconds);
}

void put_u32(std::string& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// The key blob a sign request names.
std::optional<std::string> sign_request_key(std::string_view body) {
    if (body.size() < 5) return std::nullopt;
    std::size_t n = (std::size_t{static_cast<std::uint8_t>(body[1])} << 24) |
                    (std::size_t{static_cast<std::uint8_t>(body[2])} << 16) |
                    (std::size_t{static_cast<std::uint8_t>(body[3])} << 8) | static_cast<std::uint8_t>(body[4]);
    if (body.size() - 5 < n) return std::nullopt;
    return std::string(body.substr(5, n));
}

// The library's agent side of one attempt: it lists only `chosen`, and signs
// only with it, through the real agent. So exactly one identity is offered.
asio::awaitable<void> serve_one_identity(stream_protocol::socket& lib, SshAgentClient& agent,
                                         const AgentIdentity& chosen, std::chrono::seconds limit) {
    try {
        for (;;) {
            unsigned char len[4];
            co_await asio::async_read(lib, asio::buffer(len), asio::use_awaitable);
            std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) |
                            len[3];
            if (n == 0 || n > kAgentAnswerLimit) break;
            std::string body(n, '\0');
            co_await asio::async_read(lib, asio::buffer(body), asio::use_awaitable);
            std::string answer;
            auto type = static_cast<std::uint8_t>(body[0]);
            if (type == kRequestIdentities) {
                answer.push_back(kIdentitiesAnswer);
                put_u32(answer, 1);
                put_string(answer, chosen.blob);
                put_string(answer, chosen.comment);
            } else if (type == kSignRequest && sign_request_key(body) == chosen.blob) {
                answer = co_await bounded(agent.exchange(std::move(body)), limit);
            } else {
                answer.push_back(kAgentFailure);
            }
            std::string framed;
            put_string(framed, answer);
            co_await asio::async_write(lib, asio::buffer(framed), asio::use_awaitable);
        }
    } catch (const std::exception&) {
    }
    // Closing tells the library the agent is gone; then wait for the request
    // to end (which cancels this wait).
    boost::system::error_code ignored;
    lib.close(ignored);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::try_ssh_agent() {
    auto limit = agent_limit(*context);
    std::unique_ptr<SshAgentClient> agent;
    std::optional<std::string> failure;
    try {
        agent = co_await callback.wait_until_cancelled_or(bounded(SshAgentClient::connect(), limit));
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    callback.ensure_not_cancelled();
    if (failure) throw Error("SSH agent connect env failed: " + *failure);

    std::vector<AgentIdentity> identities;
    try {
        identities = co_await callback.wait_until_cancelled_or(bounded(agent->request_identities(), limit));
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    callback.ensure_not_cancelled();
    if (failure) throw Error("SSH agent request identities failed: " + *failure);
    if (identities.empty()) co_return AuthAttemptOutcome::rejected("SSH agent has no identities");

    // prompt_agent_key_select: with several identities the user always picks.
    const AgentIdentity* chosen = &identities.front();
    if (identities.size() > 1) {
        std::vector<AgentKeyEntry> keys;
        for (const auto& id : identities) {
            auto key_id = identity_key_id(id);
            keys.push_back({key_id, id.comment, id.algorithm, key_id});
        }
        chosen = nullptr;
        while (!chosen) {
            AgentKeyPrompt prompt{{}, agent->agent_type(), keys};
            auto data = nlohmann::json::parse(json::to_text(prompt));
            auto answer = co_await prompt_auth_answer_or_reselect(221, 70.0f, std::move(data),
                                                                  SshAuthAnswer::AgentKeySelectUpdated);
            if (answer == SshAuthAnswer::ReselectRequested) co_return AuthAttemptOutcome::reselect();
            // read_agent_key_id
            auto stored = context->config.read()->agent_key_id;
            std::string wanted(utf8_util::trim(stored.value_or("")));
            if (wanted.empty()) throw Error("Agent key id is empty");
            for (const auto& id : identities) {
                if (identity_key_id(id) == wanted) {
                    chosen = &id;
                    break;
                }
            }
        }
    }

    // try_agent_identity
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        throw Error(std::string("SSH agent auth failed: socketpair: ") + std::strerror(errno));
    }
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket lib_side(ex);
    lib_side.assign(stream_protocol(), sv[0]);
    // The library's end; closed once the request is over.
    auto lib_fd = std::shared_ptr<int>(new int(sv[1]), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    std::string user = username;
    auto reply = std::make_shared<AuthReply>();
    std::function<void(SshConnection::Session)> job = [reply, lib_fd, user](SshConnection::Session s) {
        ssh_set_agent_socket(s, *lib_fd);
        reply->rc = ssh_userauth_agent(s, user.c_str());
        if (reply->rc == SSH_AUTH_ERROR) reply->error = ssh_get_error(s);
        if (reply->rc == SSH_AUTH_DENIED || reply->rc == SSH_AUTH_PARTIAL) {
            reply->methods = ssh_userauth_list(s, nullptr);
        }
        // The session must not keep (and later close) our descriptor.
        ssh_set_agent_socket(s, SSH_INVALID_SOCKET);
    };
    auto conn_ref = conn;
    auto sign = [&]() -> asio::awaitable<std::exception_ptr> {
        using namespace velmora::race_ops;
        auto run_request = [](std::shared_ptr<SshConnection> c,
                              std::function<void(SshConnection::Session)> j) -> asio::awaitable<std::exception_ptr> {
            try {
                co_await c->run(std::move(j), true);
            } catch (...) {
                co_return std::current_exception();
            }
            co_return nullptr;
        };
        auto r = co_await (run_request(conn_ref, std::move(job)) ||
                           serve_one_identity(lib_side, *agent, *chosen, limit));
        co_return std::get<0>(r);
    };
    auto error = co_await callback.wait_until_cancelled_or(sign());
    agent->close();
    if (error) std::rethrow_exception(error);
    if (reply->rc == SSH_AUTH_ERROR || reply->rc == SSH_AUTH_AGAIN) {
        throw Error("SSH agent auth failed: " + reply->error);
    }
    co_return parse_auth_result(*reply, 2);
}

}  // namespace velmora
