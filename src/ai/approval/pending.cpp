/*
 * Creates approval questions, each with its own inbox, and delivers answers by queueing them under
 * the inbox's lock and then waking the waiters.
 */
#include "ai/approval/pending.hpp"

#include "ai/approval/inbox.hpp"

namespace velmora {

std::shared_ptr<ToolConflictPending> ToolConflictPending::make(std::string tool_id, std::string session_key,
                                                               std::optional<std::string> chat_id,
                                                               ConflictSubject subject,
                                                               std::vector<std::string> tokens) {
    auto p = std::make_shared<ToolConflictPending>();
    p->tool_id = std::move(tool_id);
    p->session_key = std::move(session_key);
    p->chat_id = std::move(chat_id);
    p->subject = std::move(subject);
    p->tokens = std::move(tokens);
    p->inbox = std::make_shared<ToolConflictInbox>();
    return p;
}

boost::asio::awaitable<void> ToolConflictPending::push_answer(std::string key, AgentAnswerCode code) const {
    // A reference of its own keeps the inbox alive while this coroutine is suspended on the lock.
    auto box = inbox;
    {
        auto guard = co_await box->mutex.lock();
        // The key travels with the code, so a waiter can tell which call the answer is for.
        box->queue.push_back({std::move(key), code});
    }
    box->notify.notify_all();
}

}  // namespace velmora
