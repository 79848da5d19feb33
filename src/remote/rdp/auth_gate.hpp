// Where an RDP open waits for the user: credential and certificate prompts
// park here until the answer naming their request id arrives or the open is
// cancelled. An answer reaches only the table of the open it belongs to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/model/ws/ssh_prompt.hpp"
#include "core/shared.hpp"

namespace velmora {
class KnownHostService;
}

namespace velmora::rdp {

// One answer, handed from the answering task to the waiting one.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<SshAuthAnswer> answer;
    bool closed = false;
    Notify signal;
};
using AnswerReceiver = std::shared_ptr<AnswerSlot>;

// The pending answers of one open, shared by its gate and its session object.
class PendingAnswers {
public:
    // Replaces an entry under the same id (its waiter ends as closed).
    AnswerReceiver insert(const std::string& request_id);
    // Hands the answer to the waiter of `request_id` and forgets the entry.
    // Throws "rdp cert request not found: {}" or "rdp cert waiter dropped".
    void deliver(const std::string& request_id, SshAuthAnswer answer);
    void remove(const std::string& request_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<AnswerSlot>> entries_;
};

class AuthGate {
public:
    AuthGate(std::shared_ptr<PendingAnswers> pending, CancelToken cancel, std::shared_ptr<KnownHostService> known_hosts)
        : pending_(std::move(pending)), cancel_(std::move(cancel)), known_hosts_(std::move(known_hosts)) {}

    AnswerReceiver arm(const std::string& request_id);
    // No time-out: the user answers or the open is cancelled.
    boost::asio::awaitable<SshAuthAnswer> wait(const std::string& request_id, AnswerReceiver receiver);

    const std::shared_ptr<KnownHostService>& known_hosts() const { return known_hosts_; }
    const CancelToken& cancel() const { return cancel_; }

private:
    std::shared_ptr<PendingAnswers> pending_;
    CancelToken cancel_;
    std::shared_ptr<KnownHostService> known_hosts_;
};

struct CertPromptDecision {
    bool prompt = false;
    std::int16_t reason = 1;
    std::optional<std::string> previous_sha256;
};

CertPromptDecision rdp_cert_prompt(const std::optional<std::string>& stored_algorithm,
                                   const std::optional<std::string>& stored_sha256, const std::string& presented);

// The trimmed user name of the configuration row, nothing when blank or unreadable.
std::optional<std::string> config_username(const Shared<entity::config_rdp::Model>& config);
// The password as stored, nothing when empty or unreadable.
std::optional<std::string> config_password(const Shared<entity::config_rdp::Model>& config);

}  // namespace velmora::rdp
