/*
 * Logs a user in on an SSH connection by trying the methods the server offers until one is
 * accepted or none is left. A run first settles the user name, then sends a "none" request to
 * learn the server's methods, orders them by preference and hands them to the attempt loop; a wish
 * to choose again leads back to the ordering. Library calls run as jobs on the connection's thread
 * and bring their result back in a shared reply. Prompts return only the kind of answer, so the
 * values themselves are read again from the shared config after each one.
 */
#include "remote/ssh/auth/auth_flow.hpp"

#include <libssh/libssh.h>

#include <algorithm>

#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"
#include "platform/common/ssh_open_callback.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// Candidates are always tried in this order, whatever order the server used.
constexpr AuthMethodKind kCandidateOrder[] = {AuthMethodKind::PublicKey, AuthMethodKind::KeyboardInteractive,
                                              AuthMethodKind::Password};

bool contains(const std::vector<AuthMethodKind>& list, AuthMethodKind k) {
    return std::find(list.begin(), list.end(), k) != list.end();
}

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

// Gives the saved method only if it is among the candidates. A saved code 3 when just public key
// and password are on offer gives none, and the caller goes on as if nothing had been saved.
std::optional<AuthMethodKind> preferred_from_config(const SshContext& context,
                                                    const std::vector<AuthMethodKind>& candidates) {
    auto code = context.config.read()->preferred_auth_method;
    if (!code) return std::nullopt;
    auto kind = auth_method_from_code(*code);
    if (!kind || !contains(candidates, *kind)) return std::nullopt;
    return kind;
}

// Picks the method the selection prompt suggests; it starts no attempt. A key pair or the agent
// goes before a password, and with neither stored there is no suggestion.
std::optional<std::int16_t> default_recommendation(const SshContext& context,
                                                   const std::vector<AuthMethodKind>& candidates) {
    auto row = context.config.get();
    if ((!trimmed(row.config_key_pair_id).empty() || row.use_ssh_agent) &&
        contains(candidates, AuthMethodKind::PublicKey)) {
        return auth_method_code(AuthMethodKind::PublicKey);
    }
    bool has_password = false;
    // An exception while reading the stored password counts as having none, so the prompt can
    // still be shown.
    try {
        has_password = !trimmed(entity::get_base(row).password.value_or("")).empty();
    } catch (const std::exception&) {
    }
    if (has_password && contains(candidates, AuthMethodKind::Password)) {
        return auth_method_code(AuthMethodKind::Password);
    }
    return std::nullopt;
}

// What a headless open can try without asking: the candidates for which the
// profile already holds what the method needs.
std::vector<AuthMethodKind> stored_credential_order(const SshContext& context,
                                                    const std::vector<AuthMethodKind>& candidates) {
    auto row = context.config.get();
    std::vector<AuthMethodKind> out;
    // Goes through the candidates in their given order, so the result keeps it.
    for (auto k : candidates) {
        bool has = false;
        switch (k) {
            case AuthMethodKind::PublicKey: has = row.use_ssh_agent || !trimmed(row.config_key_pair_id).empty(); break;
            // Tests only that answers are stored, not what they hold.
            case AuthMethodKind::KeyboardInteractive: has = row.keyboard_interactive_answers.has_value(); break;
            case AuthMethodKind::Password:
                // As above, a failing read means no password, and the method is left out instead
                // of ending the open.
                try {
                    has = !trimmed(entity::get_base(row).password.value_or("")).empty();
                } catch (const std::exception&) {
                }
                break;
        }
        if (has) out.push_back(k);
    }
    return out;
}

// Puts the chosen method first and keeps the others behind it as fallbacks: public key,
// keyboard-interactive, password with password chosen becomes password, public key,
// keyboard-interactive.
std::vector<AuthMethodKind> reorder_with_chosen(std::vector<AuthMethodKind> candidates, AuthMethodKind chosen) {
    std::vector<AuthMethodKind> out{chosen};
    for (auto k : candidates) {
        if (k != chosen) out.push_back(k);
    }
    return out;
}

// Goes through the codec's text and parses it again, so the prompt data has the very shape the
// codec gives the record.
template <class T>
nlohmann::json as_json(const T& record) {
    return nlohmann::json::parse(json::to_text(record));
}

}  // namespace

// These codes are not the enum's values: keyboard-interactive is 4 in the enum but 3 here, so a
// cast cannot replace this mapping.
std::int16_t auth_method_code(AuthMethodKind kind) {
    switch (kind) {
        case AuthMethodKind::Password: return 1;
        case AuthMethodKind::PublicKey: return 2;
        case AuthMethodKind::KeyboardInteractive: return 3;
    }
    // Reached only by a value outside the enum; 0 is no valid code, and auth_method_from_code
    // turns it into none.
    return 0;
}

// Takes a wide integer and maps unknown codes to none, so a stored number needs no range check
// beforehand.
std::optional<AuthMethodKind> auth_method_from_code(std::int64_t code) {
    switch (code) {
        case 1: return AuthMethodKind::Password;
        case 2: return AuthMethodKind::PublicKey;
        case 3: return AuthMethodKind::KeyboardInteractive;
        default: return std::nullopt;
    }
}

// Tests the bits in the candidate order; bits for other methods, such as host-based, are dropped.
// A mask with only those gives an empty list.
std::vector<AuthMethodKind> auth_methods_from_mask(int mask) {
    std::vector<AuthMethodKind> out;
    if (mask & SSH_AUTH_METHOD_PUBLICKEY) out.push_back(AuthMethodKind::PublicKey);
    if (mask & SSH_AUTH_METHOD_INTERACTIVE) out.push_back(AuthMethodKind::KeyboardInteractive);
    if (mask & SSH_AUTH_METHOD_PASSWORD) out.push_back(AuthMethodKind::Password);
    return out;
}

// Everything except success and partial success becomes a rejection with a fixed text, library
// errors included. A caller that must tell an error from a refusal has to look at rc first.
AuthAttemptOutcome parse_auth_result(const AuthReply& reply, std::int16_t method) {
    if (reply.rc == SSH_AUTH_SUCCESS) return AuthAttemptOutcome::authenticated(method);
    if (reply.rc == SSH_AUTH_PARTIAL) {
        AuthAttemptOutcome out{AuthAttemptOutcome::Kind::PartialSuccess};
        // After a partial success the methods are those the server still accepts for the next
        // factor.
        out.remaining = auth_methods_from_mask(reply.methods);
        return out;
    }
    return AuthAttemptOutcome::rejected("Authentication rejected by server");
}

// The run lives in this coroutine's frame and shares ownership of the connection and context. The
// factory and callback are held by reference and must outlive the login.
asio::awaitable<void> ClientSessionFactory::authenticate(std::shared_ptr<SshConnection> conn,
                                                         std::shared_ptr<SshContext> context,
                                                         const SshOpenCallback& callback,
                                                         const std::string& request_id) {
    AuthRun run{*this, std::move(conn), std::move(context), callback, request_id};
    co_await run.authenticate();
}

// Packs the call into a job for the connection's thread and waits for it or for a cancel. The
// cancel check comes first, so a cancelled open queues no further request.
asio::awaitable<AuthReply> ClientSessionFactory::AuthRun::request(
    std::function<int(SshConnection::Session, AuthReply&)> call) {
    callback.ensure_not_cancelled();
    // Shared with the connection's thread: a cancelled open may leave before
    // the job has finished.
    auto reply = std::make_shared<AuthReply>();
    // The job owns its call and a share of the reply and refers to nothing in this frame, which
    // may be gone by the time it runs.
    std::function<void(SshConnection::Session)> job = [reply, call = std::move(call)](SshConnection::Session s) {
        reply->rc = call(s, *reply);
        // Read in the same job, before another library call can replace the session's error text;
        // a text already set by the call is kept.
        if (reply->rc == SSH_AUTH_ERROR && reply->error.empty()) reply->error = ssh_get_error(s);
        // Only after a refusal or a partial success is there a fresh list of methods to fetch;
        // otherwise the field stays 0.
        if (reply->rc == SSH_AUTH_DENIED || reply->rc == SSH_AUTH_PARTIAL) {
            reply->methods = ssh_userauth_list(s, nullptr);
        }
    };
    co_await callback.wait_until_cancelled_or(conn->run(std::move(job), true));
    // Reached only when the job has finished, so the reply is copied with no one writing to it.
    co_return *reply;
}

// Asks a question within an attempt. The same new id goes into the data and into the wait, which
// ties the answer to this prompt.
asio::awaitable<SshAuthAnswer> ClientSessionFactory::AuthRun::prompt_auth_answer_or_reselect(
    std::uint16_t step, float floor, nlohmann::json data, SshAuthAnswer expected) {
    std::string prompt_id = id_factory::uuid();
    data["request_id"] = prompt_id;
    std::vector<SshAuthAnswer> accepted{expected};
    // Choosing again is accepted only when the current round began with at least two methods.
    if (reselect_allowed) accepted.push_back(SshAuthAnswer::ReselectRequested);
    // With progress at 40 and a floor of 68 this gives 68; with progress at 70 it gives 75.
    float progress = std::max(callback.current_progress() + 5.0f, floor);
    co_return co_await factory.prompt_and_wait_auth_answer(open_request_id, prompt_id, step, progress, std::move(data),
                                                           std::move(accepted), callback);
}

// Drives the whole login: returning means the user is authenticated, and every other ending is an
// exception.
asio::awaitable<void> ClientSessionFactory::AuthRun::authenticate() {
    callback.ensure_not_cancelled();
    username = co_await resolve_username();
    // The prompt for the name may have taken long, so the cancel is looked at again.
    callback.ensure_not_cancelled();

    // A copy of its own for the job, which can outlive this run after a cancel.
    std::string user = username;
    AuthCall call = [user](SshConnection::Session s, AuthReply&) {
        return ssh_userauth_none(s, user.c_str());
    };
    // In SSH a "none" request is the usual way to learn the accepted methods. A server that asks
    // for no authentication accepts it at once, and the login is done.
    auto none = co_await request(std::move(call));
    if (none.rc == SSH_AUTH_SUCCESS) co_return;
    // Neither result brings a list of methods, so there is nothing to go on with; a plain refusal
    // is the expected reply.
    if (none.rc == SSH_AUTH_ERROR || none.rc == SSH_AUTH_AGAIN) {
        throw Error("SSH authenticate_none failed: " + none.error);
    }
    // Asked for once; each round of the loop below starts from this same list.
    const auto server = auth_methods_from_mask(none.methods);

    // One round for each choice of method. The saved preference is cleared before the next round,
    // since the ordering step would otherwise take it again without asking.
    for (;;) {
        auto order = co_await resolve_auth_preference(server);
        // A value means success; none means the user wants to choose again. A failed login throws
        // from here.
        auto done = co_await authenticate_allowed_methods(order, server);
        if (done) co_return;
        // The user asked to choose again: forget the choice in memory only.
        context->config.write()->preferred_auth_method.reset();
        callback.ensure_not_cancelled();
    }
}

// Returns a stored name at once, or else asks until the config holds one that is not empty after
// trimming. An empty answer leads to another prompt, so the loop ends with a name or an exception,
// such as one from a cancel.
asio::awaitable<std::string> ClientSessionFactory::AuthRun::resolve_username() {
    // Reads the config afresh on each call, because the answer says only that the name was
    // updated.
    auto read_username = [&] { return trimmed(entity::get_base(context->config.get()).username.value_or("")); };
    std::optional<std::string> last_error;
    for (;;) {
        callback.ensure_not_cancelled();
        if (auto name = read_username(); !name.empty()) co_return name;
        std::string prompt_id = id_factory::uuid();
        // The first prompt is step 210; after an empty name it is step 211, which carries the
        // error text.
        std::uint16_t step = last_error ? 211 : 210;
        auto data = last_error ? as_json(RetryPrompt{prompt_id, *last_error}) : as_json(InputPrompt{prompt_id});
        std::vector<SshAuthAnswer> accepted{SshAuthAnswer::UsernameUpdated};
        co_await factory.prompt_and_wait_auth_answer(open_request_id, prompt_id, step, 0, std::move(data),
                                                     std::move(accepted), callback);
        if (auto name = read_username(); !name.empty()) co_return name;
        last_error = "Username is empty";
    }
}

// Turns the server's list into the order of attempts. Without a single candidate or a usable saved
// choice, either the stored credentials or the user decide.
asio::awaitable<std::vector<AuthMethodKind>> ClientSessionFactory::AuthRun::resolve_auth_preference(
    const std::vector<AuthMethodKind>& server) {
    std::vector<AuthMethodKind> candidates;
    for (auto k : kCandidateOrder) {
        if (contains(server, k)) candidates.push_back(k);
    }
    if (candidates.empty()) throw Error("No supported authentication methods available");
    // A lone candidate or a saved preference is settled before the prompt mode is looked at, so
    // stored credentials are not checked in those two cases.
    if (candidates.size() == 1) co_return candidates;
    if (auto kind = preferred_from_config(*context, candidates)) co_return reorder_with_chosen(candidates, *kind);
    // Methods without stored credentials are left out of this order, so a rejection does not fall
    // back to them. After a partial success the attempt loop may still add them.
    if (callback.prompt_mode() == 1) {
        // Nobody can choose: take the methods with stored credentials.
        auto order = stored_credential_order(*context, candidates);
        if (order.empty()) {
            throw Error("SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=222)");
        }
        co_return order;
    }
    MethodSelectPrompt prompt;
    prompt.request_id = id_factory::uuid();
    for (auto k : candidates) prompt.methods.push_back(auth_method_code(k));
    prompt.default_method = default_recommendation(*context, candidates);
    float progress = std::max(callback.current_progress() + 5.0f, 68.0f);
    std::vector<SshAuthAnswer> accepted{SshAuthAnswer::MethodSelectUpdated};
    auto data = as_json(prompt);
    co_await factory.prompt_and_wait_auth_answer(open_request_id, prompt.request_id, 222, progress, std::move(data),
                                                 std::move(accepted), callback);
    // The answer wrote the choice to the config, so it is read from there; a missing choice, or
    // one that is not a candidate, ends the login.
    auto kind = preferred_from_config(*context, candidates);
    if (!kind) throw Error("Authentication method not selected");
    co_return reorder_with_chosen(candidates, *kind);
}

// Tries the methods one after another, each at most once per factor. A rejection moves on to the
// next method, and a partial success starts over with what the server still wants.
asio::awaitable<std::optional<std::int16_t>> ClientSessionFactory::AuthRun::authenticate_allowed_methods(
    std::vector<AuthMethodKind> order, std::vector<AuthMethodKind> allowed) {
    std::vector<AuthMethodKind> tried;
    std::optional<std::string> last_error;
    // Settled from the order as it came in; methods added later for another factor do not change
    // it.
    reselect_allowed = order.size() >= 2;
    for (;;) {
        callback.ensure_not_cancelled();
        std::optional<AuthMethodKind> method;
        // The order gives the rank and the allowed list the permission, so a method ranked first
        // is passed over when the server no longer takes it.
        for (auto k : order) {
            if (contains(allowed, k) && !contains(tried, k)) {
                method = k;
                break;
            }
        }
        // When nothing is left, the last rejection is reported; the general text appears only if
        // no attempt was rejected.
        if (!method) throw Error(last_error.value_or("No supported authentication methods available"));
        // Marked before the attempt, so a rejected method is not picked again for this factor.
        tried.push_back(*method);
        AuthAttemptOutcome outcome;
        switch (*method) {
            case AuthMethodKind::Password: outcome = co_await try_password(); break;
            case AuthMethodKind::PublicKey: outcome = co_await try_publickey(); break;
            case AuthMethodKind::KeyboardInteractive: outcome = co_await try_keyboard_interactive(); break;
        }
        switch (outcome.kind) {
            // Ends the loop without an error, which lets authenticate() offer the choice again.
            case AuthAttemptOutcome::Kind::Reselect: co_return std::nullopt;
            case AuthAttemptOutcome::Kind::Rejected: last_error = outcome.message; break;
            case AuthAttemptOutcome::Kind::Authenticated: co_return outcome.method;
            case AuthAttemptOutcome::Kind::PartialSuccess:
                // With the order public key, password, suppose the key is accepted and the server
                // now wants keyboard-interactive. That becomes the only allowed method and is
                // added at the end of the order, and the next pass picks it.
                allowed = std::move(outcome.remaining);
                // A server that wants several factors may name the next one
                // only now (its answer to "none" named the first alone).
                for (auto k : kCandidateOrder) {
                    if (contains(allowed, k) && !contains(order, k)) order.push_back(k);
                }
                // Cleared because the next factor may ask for a method already used, such as a
                // second key.
                tried.clear();
                break;
        }
    }
}

}  // namespace velmora
