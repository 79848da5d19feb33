/*
 * Carries the progress and prompts of an SSH open between the opener and its user, and derives the
 * key under which a connection can be shared. The emit methods await the sinks set up by make and
 * swallow their exceptions, while progress and the failure flag live in a block that copies of the
 * callback share. The two inboxes wrap AnswerInbox::take with their own acceptance rule and
 * timeout text.
 */
#include "platform/common/ssh_open_callback.hpp"

#include <algorithm>

#include "core/entity/term_base.hpp"
#include "core/hash_util.hpp"

namespace asio = boost::asio;

namespace velmora {

SshOpenCallback::SshOpenCallback(std::string open_id, std::uint8_t prompt_mode)
    : open_id_(std::move(open_id)), prompt_mode_(prompt_mode) {}

asio::awaitable<void> SshOpenCallback::emit_open_step(std::uint16_t code, float progress,
                                                      std::optional<json::Value> data) const {
    {
        // The lock covers only the update and is released before the co_await, so no mutex is held
        // while the coroutine is suspended. Progress is thus stored even when the sink then fails.
        std::lock_guard lock(progress_->mutex);
        progress_->value = progress;
        // The flag is never reset: after a step with code 500, a later one with code 200 leaves it
        // set.
        if (code >= 500) progress_->failed = true;
    }
    OpenSshStep step{progress, code, std::move(data)};
    try {
        co_await on_step_(std::move(step));
    } catch (...) {
    }
}

asio::awaitable<void> SshOpenCallback::emit_auth_banner(std::string text) const {
    try {
        co_await on_banner_(std::move(text));
    } catch (...) {
    }
}

asio::awaitable<void> SshOpenCallback::emit_session_closed() const {
    try {
        co_await on_closed_();
    } catch (...) {
    }
}

float SshOpenCallback::current_progress() const {
    std::lock_guard lock(progress_->mutex);
    return progress_->value;
}

bool SshOpenCallback::failure_reported() const {
    std::lock_guard lock(progress_->mutex);
    return progress_->failed;
}

void SshOpenCallback::ensure_not_cancelled() const {
    if (is_cancelled()) throw Error(kSshOpenCancelled);
}

asio::awaitable<SshAuthAnswer> SshAuthInbox::take_answer(std::string request_id, std::vector<SshAuthAnswer> accepted,
                                                         std::chrono::milliseconds limit,
                                                         const SshOpenCallback& open, bool host_key_prompt) {
    // Arguments are named first: temporaries inside a co_await expression are
    // not safe with this compiler.
    auto accept = [accepted = std::move(accepted)](SshAuthAnswer a) {
        // An answer outside the accepted list stays queued, and the wait goes on.
        return std::find(accepted.begin(), accepted.end(), a) != accepted.end();
    };
    std::string message =
        host_key_prompt ? "SSH host fingerprint prompt timed out" : "SSH authentication prompt timed out";
    // take keeps a reference to the token, so this copy lives in the coroutine frame for the whole
    // wait.
    CancelToken cancel = open.cancel_token();
    SshAuthAnswer answer = co_await take(std::move(request_id), std::move(accept), limit, cancel, std::move(message));
    co_return answer;
}

asio::awaitable<std::uint8_t> SftpTransferInbox::take_answer(std::string request_id, const CancelToken& cancel,
                                                             std::chrono::milliseconds limit) {
    // Built before request_id is moved into take. The cancel token is passed on by reference, so
    // the caller must keep it alive until this coroutine ends.
    std::string message = "sftp transfer overwrite confirm timed out: request_id=" + request_id;
    auto any = [](std::uint8_t) { return true; };
    std::uint8_t answer = co_await take(std::move(request_id), any, limit, cancel, std::move(message));
    co_return answer;
}

std::optional<SshSessionKey> ssh_session_key_from_config(const std::string& host,
                                                         const entity::config_ssh::Model& config) {
    entity::ConfigTermBase base;
    try {
        base = entity::get_base(config);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Each value length-prefixed, so that no two different sets read the same.
    std::string material;
    auto add = [&material](std::optional<std::string> v) {
        // "ab" becomes "2:ab;", an empty value "0:;" and an absent one "-;", so absent and empty
        // differ.
        material += v ? std::to_string(v->size()) + ":" + *v : std::string("-");
        material += ';';
    };
    auto number = [](auto v) { return std::optional<std::string>(std::to_string(static_cast<int>(v))); };
    add(config.preferred_auth_method ? number(*config.preferred_auth_method) : std::nullopt);
    add(number(config.use_gssapi));
    add(base.password);
    add(config.config_key_pair_id);
    add(config.passphrase);
    add(number(config.use_ssh_agent));
    add(config.agent_key_id);
    if (config.keyboard_interactive_answers) {
        // The replace handler substitutes invalid UTF-8, where the default one would throw.
        add(config.keyboard_interactive_answers->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        add(std::nullopt);
    }
    // Password and passphrase enter the key only through the hash. Changing the order or set of
    // added values changes the keys. An absent username gives the same key as an empty one.
    return SshSessionKey{host, base.port, base.username.value_or(""), config.jump_device_id,
                         hash_util::sha256_hex(material)};
}

}  // namespace velmora
