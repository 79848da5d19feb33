// The queue that one session's operations join: they run one at a time, in
// the order they came, on a task of their own. The socket's next message is
// read at once, whatever a session waits for (a free slot, a connect, a peer
// that does not read): order is kept per session, not per socket.
//
// The queue owns the session's cancellation: its close, a second open of
// the same id and the socket's disconnect fire it for the job that runs and
// every job that waits, so nothing queued before them starts. A job is given
// the cancellation it was queued under and binds it to what it waits for.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "base/until_cancelled.hpp"
#include "core/cancel_session.hpp"
#include "platform/web/ws/close_answer.hpp"
#include "platform/web/ws/socket_sessions.hpp"

namespace velmora {

class SessionQueue : public std::enable_shared_from_this<SessionQueue> {
public:
    using Cancel = std::shared_ptr<const CancelSession>;
    using Job = std::function<boost::asio::awaitable<void>(Cancel)>;
    // Input that may wait behind a session still opening: beyond this it is
    // dropped (an open waits for a slot up to a minute).
    static constexpr std::size_t kWaitingLimit = 1024;
    enum class Pushed { taken, retired, full };
    // How a job meets the session's cancellation: `bound` runs under the
    // current one (input); `renew` fires it first and runs under a fresh one
    // (an open: the one before it stops at once); `unbound` always runs (the
    // clean-up of a close, which fired it already).
    enum class Turn { bound, renew, unbound };

    // A bounded push is refused while kWaitingLimit jobs wait. `job` is
    // moved from only when taken, so a caller may push it again elsewhere.
    Pushed push(Job& job, Turn turn, bool bounded = false);
    // Fires the session's cancellation: the running job and every waiting
    // one are given up; jobs pushed after this run under a fresh one.
    void cancel();
    // As `cancel`, and the queue takes no more jobs (its socket went).
    void retire();
    // Retires the queue when no job waits behind the running one; a retired
    // queue takes no more jobs, so nothing runs on one that left the registry.
    bool retire_if_idle();

private:
    struct Entry {
        Job job;
        std::shared_ptr<CancelSession> cancel;
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<SessionQueue> self);
    void renew_locked();

    std::mutex mutex_;
    std::deque<Entry> jobs_;
    std::shared_ptr<CancelSession> current_ = CancelSession::create();
    bool running_ = false;
    bool retired_ = false;
};

// The line written for a session's job that failed: information when the
// session's cancellation (its close, a second open, its socket's drop)
// ended it, which the user asked for; an error otherwise.
void log_session_job_failure(const std::string& owner, const std::string& failure, bool cancelled = false);
// The line written for input dropped because its session's queue is full.
void log_session_behind(const std::string& owner, const std::string& session);

// The per-socket registries of a handle whose sessions each run on a queue.
template <class Client>
class QueuedSessions : public SocketSessions<Client, SessionQueue> {
public:
    using ClientPtr = std::shared_ptr<Client>;
    using Base = SocketSessions<Client, SessionQueue>;
    using Cancel = SessionQueue::Cancel;
    using Turn = SessionQueue::Turn;
    enum class Queued { yes, no_session, full };

    // `owner` names the handle in the line of a job that failed.
    explicit QueuedSessions(std::string owner) : owner_(std::move(owner)) {}

    // Pushes `job` to the session's queue (made first when `create`).
    Queued enqueue(const std::string& socket, const std::string& session, bool create, SessionQueue::Job job,
                   Turn turn, bool bounded = false) {
        // The manager has long returned when the job runs: its failure line is written here.
        SessionQueue::Job logged = [owner = owner_, job = std::move(job)](Cancel cancel) -> boost::asio::awaitable<void> {
            if (auto failure = co_await failure_of(job(cancel))) {
                log_session_job_failure(owner, *failure, cancel->is_cancelled());
            }
        };
        // A queue retired meanwhile has left the registry: the next look
        // finds the session's new queue, or none.
        for (;;) {
            auto queue = create ? this->lock_for(socket, session) : this->find_lock(socket, session);
            if (!queue) return Queued::no_session;
            switch (queue->push(logged, turn, bounded)) {
                case SessionQueue::Pushed::taken: return Queued::yes;
                case SessionQueue::Pushed::full: return Queued::full;
                case SessionQueue::Pushed::retired: break;
            }
        }
    }
    // Fires the session's cancellation (see `SessionQueue::cancel`); gives the
    // client registered, decided together: an open that puts its client
    // with `put_unless_cancelled` either came first or puts nothing.
    ClientPtr cancel(const std::string& socket, const std::string& session) {
        return this->with_session(socket, session, [](SessionQueue* queue, ClientPtr& client) {
            if (queue) queue->cancel();
            return client;
        });
    }
    // As `cancel`, and the session's client leaves the registry in the same
    // step: the one close that takes it answers for it, and a close after it
    // finds none.
    ClientPtr cancel_take(const std::string& socket, const std::string& session) {
        return this->take_client(socket, session, [](SessionQueue& queue) { queue.cancel(); });
    }
    // A close of the session: its cancellation fires and its client leaves
    // at once. With no open client (none, one still opening as `is_open`
    // says, or a close before this one took it) `answer` goes at once; else
    // from the session's queue, once `finish(client)` has closed it, so the
    // answer comes before anything of an open sent after this close. A
    // client taken is closed by `finish` in either case, which keeps the
    // owner of these registries alive.
    void close(const std::string& socket, const std::string& session, const CloseAnswer& answer,
               std::function<boost::asio::awaitable<void>(ClientPtr)> finish,
               const std::function<bool(const Client&)>& is_open = {}) {
        auto client = cancel_take(socket, session);
        if (!client || (is_open && !is_open(*client))) answer.send();
        SessionQueue::Job job = [this, socket, session, client, answer, finish](Cancel) {
            return close_turn(this, socket, session, client, answer, finish);
        };
        if (enqueue(socket, session, false, job, Turn::unbound) != Queued::yes && client) {
            TaskGroup::global().spawn(close_turn(this, socket, session, client, answer, finish));
        }
    }
    // Stores an open's client unless its cancellation fired; gives the client
    // it replaced (maybe none) and its generation, or nothing when it was
    // given up.
    std::optional<typename Base::Stored> put_unless_cancelled(const std::string& socket, const std::string& session,
                                                              ClientPtr client, const CancelSession& cancel) {
        return this->put_client_if(socket, session, std::move(client), [&] { return !cancel.is_cancelled(); });
    }
    // Everything of a socket that had clients, for its disconnect: every
    // queue of it is cancelled and retired first, so no open of it that
    // ends later keeps its client.
    std::optional<std::vector<ClientPtr>> take_socket(const std::string& socket) {
        return Base::take_socket(socket, [](SessionQueue& queue) { queue.retire(); });
    }
    // As `take_socket`, each client with its session.
    std::optional<std::vector<std::pair<std::string, ClientPtr>>> take_socket_sessions(const std::string& socket) {
        return Base::take_socket_sessions(socket, [](SessionQueue& queue) { queue.retire(); });
    }
    // The session's client leaves; its queue too unless a job waits in it
    // (the front end reopening the same session keeps it reachable).
    void forget(const std::string& socket, const std::string& session) {
        this->remove_client(socket, session, false);
        this->drop_lock_if(socket, session, [](SessionQueue& q) { return q.retire_if_idle(); });
    }
    // Queues `op` on the session's queue (bounded, under its cancellation,
    // which cuts it short: a close never waits behind input that a peer does
    // not take), run against the client found when its turn comes; `dropped`
    // runs instead when there is no such client or no queue. `op` keeps the
    // owner of these registries alive. A job its cancellation gave up runs
    // neither.
    void control(const std::string& socket, const std::string& session, std::function<void()> dropped,
                 std::function<boost::asio::awaitable<void>(ClientPtr, Cancel)> op) {
        auto job = [this, socket, session, dropped, op = std::move(op)](Cancel cancel) -> boost::asio::awaitable<void> {
            auto client = this->find_client(socket, session);
            if (!client) {
                // A close takes the client as it fires the cancellation, in
                // one step: one that came as this job started gave it up, as
                // it gives up the jobs that wait; the session was not gone.
                if (!cancel->is_cancelled()) dropped();
                co_return;
            }
            CancelToken stop;
            auto bound = cancel->notify().on_cancel([stop] { stop.cancel(); });
            if (!bound) co_return;
            co_await until_cancelled(stop, op(std::move(client), std::move(cancel)));
        };
        switch (enqueue(socket, session, false, std::move(job), Turn::bound, true)) {
            case Queued::yes: break;
            case Queued::full: log_session_behind(owner_, session); break;
            case Queued::no_session: dropped(); break;
        }
    }

private:
    static boost::asio::awaitable<void> close_turn(QueuedSessions* self, std::string socket, std::string session,
                                                   ClientPtr client, CloseAnswer answer,
                                                   std::function<boost::asio::awaitable<void>(ClientPtr)> finish) {
        std::optional<std::string> failure;
        if (client) {
            // A close that failed is answered all the same, and its failure logged.
            auto op = finish(client);
            failure = co_await failure_of(std::move(op));
            answer.send();
        }
        if (!self->find_client(socket, session)) self->forget(socket, session);
        if (failure) throw Error(*failure);
    }

    std::string owner_;
};

}  // namespace velmora
