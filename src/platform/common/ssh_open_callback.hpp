// The progress, prompt and cancel channel of one SSH open, and the answer
// inboxes of its prompts. Include from .cpp files (it brings Boost.Asio's
// awaitable operators).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <exception>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync.hpp"
#include "base/until_cancelled.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/error.hpp"
#include "core/model/ws/open_step.hpp"
#include "core/model/ws/ssh_prompt.hpp"
#include "core/race.hpp"

namespace velmora {

inline constexpr const char* kSshOpenCancelled = "SSH open cancelled";

// A headless open's event: the step itself, kept by the opener.
struct EventSshShellProbe {
    OpenSshStep step;
    static EventSshShellProbe on_open_step(OpenSshStep s) { return {std::move(s)}; }
    static std::optional<EventSshShellProbe> on_auth_banner(const std::string&) { return std::nullopt; }
    static std::optional<EventSshShellProbe> on_session_closed() { return std::nullopt; }
};

class SshOpenCallback {
public:
    template <class E>
    using Sink = std::function<boost::asio::awaitable<void>(E)>;

    // Builds the three senders over a sink of E, which converts steps, banners
    // and the end of the connection (E::on_open_step, on_auth_banner,
    // on_session_closed). prompt_mode 1: the open must not ask the user.
    template <class E>
    static SshOpenCallback make(std::string open_id, Sink<E> sink, std::uint8_t prompt_mode) {
        SshOpenCallback cb(std::move(open_id), prompt_mode);
        auto shared = std::make_shared<Sink<E>>(std::move(sink));
        cb.on_step_ = [shared](OpenSshStep step) -> boost::asio::awaitable<void> {
            E ev = E::on_open_step(std::move(step));
            co_await (*shared)(std::move(ev));
        };
        cb.on_banner_ = [shared](std::string text) -> boost::asio::awaitable<void> {
            std::optional<E> ev = E::on_auth_banner(text);
            if (ev) co_await (*shared)(std::move(*ev));
        };
        cb.on_closed_ = [shared]() -> boost::asio::awaitable<void> {
            std::optional<E> ev = E::on_session_closed();
            if (ev) co_await (*shared)(std::move(*ev));
        };
        return cb;
    }

    const std::string& open_id() const { return open_id_; }
    std::uint8_t prompt_mode() const { return prompt_mode_; }

    // Stores the progress (unchanged, even when it goes down) and sends the
    // step; a sink that fails never fails the open.
    boost::asio::awaitable<void> emit_open_step(std::uint16_t code, float progress,
                                                std::optional<json::Value> data = std::nullopt) const;
    boost::asio::awaitable<void> emit_auth_banner(std::string text) const;
    boost::asio::awaitable<void> emit_session_closed() const;
    float current_progress() const;
    // Whether a failure step (500 and up) went out: the open has told its
    // end already.
    bool failure_reported() const;

    bool is_cancelled() const { return cancel_.is_cancelled(); }
    // "SSH open cancelled" once cancelled.
    void ensure_not_cancelled() const;
    void cancel() const { cancel_.cancel(); }
    const CancelToken& cancel_token() const { return cancel_; }

    // Runs one long step so that a cancel ends it at once (the step is
    // dropped); a step that fails ends it with its error.
    template <class T>
    boost::asio::awaitable<T> wait_until_cancelled_or(boost::asio::awaitable<T> op) const {
        ensure_not_cancelled();
        auto r = co_await until_cancelled(cancel_, std::move(op));
        if (!r) throw Error(kSshOpenCancelled);
        if constexpr (!std::is_void_v<T>) co_return std::move(*r);
    }

private:
    SshOpenCallback(std::string open_id, std::uint8_t prompt_mode);
    std::string open_id_;
    std::uint8_t prompt_mode_;
    CancelToken cancel_;
    struct Progress {
        std::mutex mutex;
        float value = 0;
        bool failed = false;
    };
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    std::function<boost::asio::awaitable<void>(OpenSshStep)> on_step_;
    std::function<boost::asio::awaitable<void>(std::string)> on_banner_;
    std::function<boost::asio::awaitable<void>()> on_closed_;
};

// Answers of prompts, queued by the socket handlers and taken by the waiting
// open: first in, first out; an entry is taken only by the prompt it names.
template <class Answer>
class AnswerInbox {
public:
    struct Entry {
        std::string request_id;
        Answer answer;
    };

    void deliver(Entry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        signal_.notify_all();
    }

    // The oldest entry for `request_id` that `accept` takes. The limit starts
    // afresh after each wake-up that brought nothing for this prompt.
    template <class Accept>
    boost::asio::awaitable<Answer> take(std::string request_id, Accept accept, std::chrono::milliseconds limit,
                                        const CancelToken& cancel, std::string timeout_message) {
        using namespace velmora::race_ops;
        auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            if (cancel.is_cancelled()) throw Error(kSshOpenCancelled);
            auto answered = signal_.subscribe();
            auto cancelled = cancel.subscribe();
            if (cancel.is_cancelled()) throw Error(kSshOpenCancelled);
            {
                std::lock_guard lock(mutex_);
                for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                    if (it->request_id == request_id && accept(it->answer)) {
                        Answer a = it->answer;
                        entries_.erase(it);
                        co_return a;
                    }
                }
            }
            boost::asio::steady_timer timer(ex, limit);
            auto r = co_await (answered.wait() || cancelled.wait() || timer.async_wait(boost::asio::use_awaitable));
            if (r.index() == 1) throw Error(kSshOpenCancelled);
            if (r.index() == 2) throw Error(timeout_message);
        }
    }

    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    Notify signal_;
};

// The inbox of one SSH open.
class SshAuthInbox : public AnswerInbox<SshAuthAnswer> {
public:
    static constexpr std::chrono::milliseconds kPromptLimit{180000};
    // Takes the answer to prompt `request_id` among `accepted`.
    boost::asio::awaitable<SshAuthAnswer> take_answer(std::string request_id, std::vector<SshAuthAnswer> accepted,
                                                      std::chrono::milliseconds limit, const SshOpenCallback& open,
                                                      bool host_key_prompt = false);
};

// The file manager's inbox of one transfer question; any code is taken.
class SftpTransferInbox : public AnswerInbox<std::uint8_t> {
public:
    static constexpr std::chrono::milliseconds kQuestionLimit{180000};
    boost::asio::awaitable<std::uint8_t> take_answer(std::string request_id, const CancelToken& cancel,
                                                     std::chrono::milliseconds limit = kQuestionLimit);
};

// The key of a shareable connection; nothing when the base does not decode.
std::optional<SshSessionKey> ssh_session_key_from_config(const std::string& host,
                                                         const entity::config_ssh::Model& config);

}  // namespace velmora
