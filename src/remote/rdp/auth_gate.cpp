/*
 * Parks a coroutine on a slot until another task stores an answer in it, and decides whether a
 * certificate needs a prompt and which stored credentials are usable. arm must run before an
 * answer can arrive, since deliver fails for an id that is not in the table; wait then takes the
 * slot that arm returned. The table holds weak pointers, so it does not keep the slot of a
 * vanished waiter alive.
 */
#include "remote/rdp/auth_gate.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "core/entity/term_base.hpp"
#include "core/race.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

namespace {

// The flag is set under the lock before the signal goes out, so a woken waiter finds it already
// true.
void close_slot(const std::shared_ptr<AnswerSlot>& slot) {
    {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
    }
    slot->signal.notify_all();
}

// Moves both ends inward until neither shows a blank, so mixed runs of ASCII and multi-byte blanks
// go too. For the bytes C2 A0, then "bob" and a space, b becomes 2 and e drops from 6 to 5,
// leaving "bob". b never passes e, so an all-blank string gives an empty one.
std::string trim(const std::string& s) {
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = s.size();
    // Unicode blanks beyond ASCII: no-break space and the ideographic space.
    for (;;) {
        if (b < e && blank(s[b])) {
            ++b;
        } else if (e - b >= 2 && s.compare(b, 2, "\xC2\xA0") == 0) {
            b += 2;
        } else if (e - b >= 3 && s.compare(b, 3, "\xE3\x80\x80") == 0) {
            b += 3;
        } else {
            break;
        }
    }
    for (;;) {
        if (e > b && blank(s[e - 1])) {
            --e;
        } else if (e - b >= 2 && s.compare(e - 2, 2, "\xC2\xA0") == 0) {
            e -= 2;
        } else if (e - b >= 3 && s.compare(e - 3, 3, "\xE3\x80\x80") == 0) {
            e -= 3;
        } else {
            break;
        }
    }
    return s.substr(b, e - b);
}

// An exception from get_base becomes nullopt, so callers treat an unreadable row like one without
// credentials.
std::optional<entity::ConfigTermBase> base_of(const Shared<entity::config_rdp::Model>& config) {
    entity::config_rdp::Model row = config.get();
    try {
        return entity::get_base(row);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

AnswerReceiver PendingAnswers::insert(const std::string& request_id) {
    auto slot = std::make_shared<AnswerSlot>();
    std::shared_ptr<AnswerSlot> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[request_id];
        replaced = entry.lock();
        entry = slot;
    }
    // Closed after mutex_ is released, so the table lock and a slot lock are never held together.
    if (replaced) close_slot(replaced);
    return slot;
}

void PendingAnswers::deliver(const std::string& request_id, SshAuthAnswer answer) {
    std::weak_ptr<AnswerSlot> weak;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(request_id);
        if (it == entries_.end()) fail(RdpError::Protocol, "rdp cert request not found: {}", request_id);
        weak = it->second;
        // Erased before the hand-over, so a second answer for the same id is reported as not
        // found.
        entries_.erase(it);
    }
    auto slot = weak.lock();
    if (!slot) fail(RdpError::Protocol, "rdp cert waiter dropped");
    {
        std::lock_guard lock(slot->mutex);
        slot->answer = answer;
    }
    slot->signal.notify_all();
}

void PendingAnswers::remove(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(request_id);
}

std::size_t PendingAnswers::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

AnswerReceiver AuthGate::arm(const std::string& request_id) { return pending_->insert(request_id); }

boost::asio::awaitable<SshAuthAnswer> AuthGate::wait(const std::string& request_id, AnswerReceiver receiver) {
    using namespace velmora::race_ops;
    for (;;) {
        // Subscribing comes before the state checks: an answer stored just after them signals a
        // subscription that already exists.
        auto cancelled = cancel_.subscribe();
        auto answered = receiver->signal.subscribe();
        // Cancellation is looked at first and wins over an answer that is already there.
        if (cancel_.is_cancelled()) {
            pending_->remove(request_id);
            fail(RdpError::Protocol, "RDP open cancelled");
        }
        {
            std::lock_guard lock(receiver->mutex);
            if (receiver->answer) co_return *receiver->answer;
            if (receiver->closed) fail(RdpError::Protocol, "RDP interaction channel closed");
        }
        co_await (cancelled.wait() || answered.wait());
    }
}

// Reason 1 means no complete stored record, 2 a record that differs, 0 no prompt. A stored
// algorithm other than X.509 counts as different even when the hashes match.
CertPromptDecision rdp_cert_prompt(const std::optional<std::string>& stored_algorithm,
                                   const std::optional<std::string>& stored_sha256, const std::string& presented) {
    if (!stored_algorithm || !stored_sha256) return {true, 1, std::nullopt};
    if (*stored_algorithm != "X.509" || *stored_sha256 != presented) return {true, 2, *stored_sha256};
    return {false, 0, std::nullopt};
}

std::optional<std::string> config_username(const Shared<entity::config_rdp::Model>& config) {
    auto base = base_of(config);
    if (!base || !base->username) return std::nullopt;
    std::string t = trim(*base->username);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> config_password(const Shared<entity::config_rdp::Model>& config) {
    auto base = base_of(config);
    if (!base || !base->password || base->password->empty()) return std::nullopt;
    return base->password;
}

}  // namespace velmora::rdp
