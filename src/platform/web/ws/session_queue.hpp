// The queue that one session's operations join: they run one at a time, in
// the order they came, on a task of their own. The socket's next message is
// read at once, whatever a session waits for (a free slot, a connect, a peer
// that does not read): order is kept per session, not per socket.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "platform/web/ws/socket_sessions.hpp"

namespace velmora {

class SessionQueue : public std::enable_shared_from_this<SessionQueue> {
public:
    using Job = std::function<boost::asio::awaitable<void>()>;
    // Input that may wait behind a session still opening: beyond this it is
    // dropped (an open waits for a slot up to a minute).
    static constexpr std::size_t kWaitingLimit = 1024;
    enum class Pushed { taken, retired, full };

    // A bounded push is refused while kWaitingLimit jobs wait. `job` is
    // moved from only when taken, so a caller may push it again elsewhere.
    Pushed push(Job& job, bool bounded = false);
    // Retires the queue when no job waits behind the running one; a retired
    // queue takes no more jobs, so nothing runs on one that left the registry.
    bool retire_if_idle();

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<SessionQueue> self);

    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool retired_ = false;
};

// The line written for a session's job that failed.
void log_session_job_failure(const std::string& owner, const std::string& failure);
// The line written for input dropped because its session's queue is full.
void log_session_behind(const std::string& owner, const std::string& session);

// The per-socket registries of a handle whose sessions each run on a queue.
template <class Client>
class QueuedSessions : public SocketSessions<Client, SessionQueue> {
public:
    using ClientPtr = std::shared_ptr<Client>;
    using Base = SocketSessions<Client, SessionQueue>;
    enum class Queued { yes, no_session, full };

    // `owner` names the handle in the line of a job that failed.
    explicit QueuedSessions(std::string owner) : owner_(std::move(owner)) {}

    // Pushes `job` to the session's queue (made first when `create`).
    Queued enqueue(const std::string& socket, const std::string& session, bool create, SessionQueue::Job job,
                   bool bounded = false) {
        // The manager has long returned when the job runs: its failure line is written here.
        SessionQueue::Job logged = [owner = owner_, job = std::move(job)]() -> boost::asio::awaitable<void> {
            if (auto failure = co_await failure_of(job())) log_session_job_failure(owner, *failure);
        };
        // A queue retired meanwhile has left the registry: the next look
        // finds the session's new queue, or none.
        for (;;) {
            auto queue = create ? this->lock_for(socket, session) : this->find_lock(socket, session);
            if (!queue) return Queued::no_session;
            switch (queue->push(logged, bounded)) {
                case SessionQueue::Pushed::taken: return Queued::yes;
                case SessionQueue::Pushed::full: return Queued::full;
                case SessionQueue::Pushed::retired: break;
            }
        }
    }
    // The session's client leaves; its queue too unless a job waits in it
    // (the front end reopening the same session keeps it reachable).
    void forget(const std::string& socket, const std::string& session) {
        this->remove_client(socket, session, false);
        this->drop_lock_if(socket, session, [](SessionQueue& q) { return q.retire_if_idle(); });
    }
    // Queues `op` on the session's queue (bounded), run against the client
    // found when its turn comes (with `pinned`, only the one registered now:
    // a later open that puts its own client first cannot take it); `dropped`
    // runs instead when there is no such client or no queue. `op` keeps the
    // owner of these registries alive.
    void control(const std::string& socket, const std::string& session, std::function<void()> dropped,
                 std::function<boost::asio::awaitable<void>(ClientPtr)> op, bool pinned = false) {
        ClientPtr now;
        if (pinned && !(now = this->find_client(socket, session))) return dropped();
        auto job = [this, socket, session, dropped, now, op = std::move(op)]() -> boost::asio::awaitable<void> {
            auto client = this->find_client(socket, session);
            if (!client || (now && client != now)) {
                dropped();
                co_return;
            }
            co_await op(std::move(client));
        };
        switch (enqueue(socket, session, false, std::move(job), true)) {
            case Queued::yes: break;
            case Queued::full: log_session_behind(owner_, session); break;
            case Queued::no_session: dropped(); break;
        }
    }

private:
    std::string owner_;
};

}  // namespace velmora
