#include "base/db/database.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>

#include "base/runtime.hpp"

namespace velmora::db {

DbConn Database::open(const std::filesystem::path& file) {
    DbConn db(new Database(file));
    db->idle_.push_back(db->connect());
    db->open_ = 1;
    // A burst (the start-up's loads) leaves a connection per statement it ran
    // at once, each with its own schema and page cache.
    runtime::when_blocking_idle([weak = std::weak_ptr<Database>(db)] {
        auto live = weak.lock();
        if (live) live->shed_idle();
        return live != nullptr;
    });
    return db;
}

void Database::shed_idle() {
    std::lock_guard lock(mutex_);
    if (closed_ || idle_.empty()) return;
    // The back is the one handed out next.
    open_ -= idle_.size() - 1;
    idle_.erase(idle_.begin(), idle_.end() - 1);
    sqlite3_db_release_memory(idle_.back()->handle());
}

Database::~Database() { stop_checkpoints(); }

std::unique_ptr<Connection> Database::connect() {
    auto conn = std::make_unique<Connection>(Connection::open(path_.string()));
    // Takes the place of SQLite's checkpoint inside the commit.
    sqlite3_wal_hook(conn->handle(), &Database::on_commit, this);
    return conn;
}

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The checkpoint's waits for the writer and the readers of the log: new
// writers wait while it holds the writer's lock, so a long reader makes it
// give up soon and try again later instead.
constexpr auto kCheckpointBusy = std::chrono::milliseconds(20);
constexpr auto kCheckpointRetry = std::chrono::milliseconds(50);

int checkpoint_busy(void*, int tries) {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point since;
    const auto now = Clock::now();
    if (tries == 0) since = now;
    if (now - since >= kCheckpointBusy) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

// A backlog is counted from the mark, or from what the last pass copied:
// reaching the mark alone is no reason to give up waiting for a gap.
bool backlogged(int pages, int backfilled) {
    return pages - std::max(backfilled, kCheckpointPages) >= kCheckpointBacklog;
}

}  // namespace

int Database::on_commit(void* self, sqlite3*, const char*, int pages) {
    auto& db = *static_cast<Database*>(self);
    const auto now = now_ns();
    db.log_pages_.store(pages, std::memory_order_relaxed);
    const auto gap = now - db.last_commit_ns_.exchange(now, std::memory_order_relaxed);
    db.commit_gap_ns_.store(gap, std::memory_order_relaxed);
    db.log_restarted_.store(false, std::memory_order_relaxed);
    if (pages < kCheckpointPages) return SQLITE_OK;
    const bool over = pages >= kCheckpointLimit && !Immediate::active();
    // A log at its bound wakes the checkpoint at once: it holds writers out
    // from there, without waiting for a gap.
    if (!over && pages < kCheckpointBound && db.checkpoint_due_.load(std::memory_order_relaxed)) {
        const auto waits = db.checkpoint_waits_ns_.load(std::memory_order_relaxed);
        const bool backlog = backlogged(pages, db.backfilled_.load(std::memory_order_relaxed));
        if (waits == 0 || (gap < waits && !backlog)) return SQLITE_OK;
    }
    std::unique_lock lock(db.checkpoint_mutex_);
    if (db.checkpoints_stopped_) return SQLITE_OK;
    if (!db.checkpoint_due_) {
        db.checkpoint_due_ = true;
        if (!db.checkpointer_.joinable()) db.checkpointer_ = std::thread([&db] { db.checkpoint_loop(); });
    }
    db.checkpoint_wake_.notify_all();
    // The checkpoint fell behind (no thread free for it, or a reader kept it
    // out): a writer past the limit waits for its next try, so the log stays
    // bounded however fast the writes come.
    if (over) {
        const auto tries = db.checkpoint_tries_;
        db.checkpoint_done_.wait_for(lock, kCheckpointWait,
                                     [&] { return db.checkpoint_tries_ != tries || db.checkpoints_stopped_; });
    }
    return SQLITE_OK;
}

// A pass that spans no commit copies the whole log, which the next commit
// then starts over; one that a commit lands in leaves frames behind for
// another pass and its syncs. So a pass starts when the gap ahead looks
// long enough for it: just after a commit of a stream spaced wider than
// the last pass took, or after a pause as long. Where no gap comes, a
// backlog is copied beside the commits, so that what the checkpoint at the
// bound copies with the writers held out is short.
bool Database::wait_for_gap(std::unique_lock<std::mutex>& lock) {
    const auto needed = std::max<std::int64_t>(
        pass_ns_, std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckpointQuiet).count());
    for (;;) {
        if (checkpoints_stopped_) return false;
        const int pages = log_pages_.load(std::memory_order_relaxed);
        if (pages >= kCheckpointBound || backlogged(pages, backfilled_.load(std::memory_order_relaxed))) {
            return true;
        }
        const auto since = now_ns() - last_commit_ns_.load(std::memory_order_relaxed);
        if (since >= needed || commit_gap_ns_.load(std::memory_order_relaxed) - since >= needed) return true;
        checkpoint_waits_ns_.store(needed, std::memory_order_relaxed);
        checkpoint_wake_.wait_for(lock, std::chrono::nanoseconds(needed - since));
        checkpoint_waits_ns_.store(0, std::memory_order_relaxed);
    }
}

// Passive passes copy the log beside the writers, which never wait for
// them; once a pass copied the whole log, the next commit starts it over.
// Only a log past its bound (writes coming faster than the passes copy, or a
// reader holding them back) gets a checkpoint that holds new writers out
// until it has copied the whole log and the readers have left it.
int Database::checkpoint(Connection& conn, std::unique_lock<std::mutex>& lock) {
    int copied_before = -1;
    for (;;) {
        const bool bounded = log_pages_.load(std::memory_order_relaxed) < kCheckpointBound;
        lock.unlock();
        int log = 0, copied = 0;
        const auto start = now_ns();
        const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr,
                                                 bounded ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_RESTART,
                                                 &log, &copied);
        const auto took = now_ns() - start;
        lock.lock();
        // No gap as long as the last pass came before the bound: that pass
        // may have been slower than usual, so the next one waits for less.
        if (!bounded) {
            pass_ns_ /= 2;
            return rc;
        }
        if (rc != SQLITE_OK) return rc;
        backfilled_.store(copied, std::memory_order_relaxed);
        // `log` is the log as the pass found it: a commit since added more.
        if (copied >= log && log_pages_.load(std::memory_order_relaxed) <= log) {
            pass_ns_ = took;
            return rc;
        }
        // Nothing more copied: a reader holds the rest, and is left a while.
        if (copied == copied_before) return SQLITE_BUSY;
        copied_before = copied;
        if (!wait_for_gap(lock)) return SQLITE_BUSY;
    }
}

void Database::checkpoint_loop() {
    pthread_setname_np(pthread_self(), "db-checkpoint");
    std::unique_ptr<Connection> conn;
    std::unique_lock lock(checkpoint_mutex_);
    for (;;) {
        checkpoint_wake_.wait(lock, [&] { return checkpoint_due_ || checkpoints_stopped_; });
        if (!wait_for_gap(lock)) break;
        int rc = SQLITE_OK;
        try {
            if (!conn) {
                lock.unlock();
                conn = std::make_unique<Connection>(Connection::open(path_.string()));
                sqlite3_busy_handler(conn->handle(), checkpoint_busy, nullptr);
                lock.lock();
            }
            rc = checkpoint(*conn, lock);
        } catch (const std::exception&) {
            if (!lock.owns_lock()) lock.lock();
            rc = SQLITE_ERROR;
        }
        if (rc == SQLITE_OK) {
            log_restarted_.store(true, std::memory_order_relaxed);
            backfilled_.store(0, std::memory_order_relaxed);
        }
        // A commit meanwhile saw the flag set and asked for nothing.
        checkpoint_due_ = false;
        ++checkpoint_tries_;
        checkpoint_done_.notify_all();
        if (rc != SQLITE_OK && !checkpoints_stopped_) {
            // A reader or a long write holds the log: left to a later commit past the mark.
            checkpoint_wake_.wait_for(lock, kCheckpointRetry, [&] { return checkpoints_stopped_; });
        }
    }
    lock.unlock();
    conn.reset();
}

void Database::stop_checkpoints() {
    std::thread running;
    {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoints_stopped_ = true;
        running = std::move(checkpointer_);
    }
    checkpoint_wake_.notify_all();
    checkpoint_done_.notify_all();
    if (running.joinable()) running.join();
}

Database::Lease::~Lease() {
    if (conn_) db_->give_back(std::move(conn_));
}

// A statement that failed (a full disk, say) can leave its transaction open,
// holding the write lock and an old snapshot for whoever takes the connection
// next: it is rolled back here, and a connection that cannot roll back is closed.
static bool settled(Connection& conn) noexcept {
    if (sqlite3_get_autocommit(conn.handle())) return true;
    return sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_get_autocommit(conn.handle());
}

void Database::give_back(std::unique_ptr<Connection> conn) {
    if (!settled(*conn)) conn.reset();
    {
        std::lock_guard lock(mutex_);
        if (!conn) {
            --open_;
        } else if (closed_) {
            // Closed outside the lock would race `close` counting what is left.
            conn.reset();
            --open_;
        } else {
            idle_.push_back(std::move(conn));
        }
    }
    freed_.notify_all();
}

void Database::close(std::chrono::milliseconds limit) {
    stop_checkpoints();
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    freed_.notify_all();
    if (!idle_.empty()) {
        try {
            idle_.back()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception&) {
            // A reader still leased keeps part of the log; the last close checkpoints it.
        }
    }
    open_ -= idle_.size();
    idle_.clear();
    freed_.wait_for(lock, limit, [&] { return open_ == 0; });
}

Database::Lease Database::acquire() {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
    for (;;) {
        if (closed_) throw Error("database closed");
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(shared_from_this(), std::move(conn));
        }
        // Opening one reads the file and its schema: not for a caller that must not wait.
        if (Immediate::active()) {
            Immediate::refuse();
            throw WouldWait();
        }
        if (open_ < kMaxConnections) {
            ++open_;
            lock.unlock();
            try {
                return Lease(shared_from_this(), connect());
            } catch (...) {
                lock.lock();
                --open_;
                throw;
            }
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty())
            throw Error("pool timed out while waiting for an open connection");
    }
}

}  // namespace velmora::db
