// One open approval question and the inbox where its answers arrive.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/approval/conflict_subject.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

// Answers not yet taken, oldest first, and the wake-up of their waiters
// (defined in ai/approval/inbox.hpp, for the code that waits or pushes).
class ToolConflictInbox;

struct ToolConflictAnswerEntry {
    std::string key;  // the call id the answer is for
    AgentAnswerCode code = AgentAnswerCode::Reject;
};

// Read-only once made; shared by the registry, the decision and the answer path.
struct ToolConflictPending {
    std::string tool_id;
    std::string session_key;
    std::optional<std::string> chat_id;  // none when the request had no session
    ConflictSubject subject;
    std::vector<std::string> tokens;  // the single command's tokens, else empty
    std::shared_ptr<ToolConflictInbox> inbox;

    // A question with a new, empty inbox.
    static std::shared_ptr<ToolConflictPending> make(std::string tool_id, std::string session_key,
                                                     std::optional<std::string> chat_id, ConflictSubject subject,
                                                     std::vector<std::string> tokens);
    // Appends the answer and wakes every current waiter.
    boost::asio::awaitable<void> push_answer(std::string key, AgentAnswerCode code) const;
    std::string match_key() const { return subject.match_key(tool_id); }
};

}  // namespace velmora
