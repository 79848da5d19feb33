#include "base/db/database.hpp"

#include <pthread.h>
#include <sqlite3.h>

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

}  // namespace

int Database::on_commit(void* self, sqlite3*, const char*, int pages) {
    auto& db = *static_cast<Database*>(self);
    db.log_pages_.store(pages, std::memory_order_relaxed);
    db.last_commit_ns_.store(now_ns(), std::memory_order_relaxed);
    db.log_restarted_.store(false, std::memory_order_relaxed);
    if (pages < kCheckpointPages) return SQLITE_OK;
    const bool over = pages >= kCheckpointLimit && !Immediate::active();
    if (!over && db.checkpoint_due_.load(std::memory_order_relaxed)) return SQLITE_OK;
    std::unique_lock lock(db.checkpoint_mutex_);
    if (db.checkpoints_stopped_) return SQLITE_OK;
    if (!db.checkpoint_due_) {
        db.checkpoint_due_ = true;
        if (!db.checkpointer_.joinable()) db.checkpointer_ = std::thread([&db] { db.checkpoint_loop(); });
        db.checkpoint_wake_.notify_all();
    }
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

bool Database::wait_for_pause(std::unique_lock<std::mutex>& lock) {
    const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckpointQuiet).count();
    for (;;) {
        if (checkpoints_stopped_) return false;
        const auto since = now_ns() - last_commit_ns_.load(std::memory_order_relaxed);
        if (since >= quiet || log_pages_.load(std::memory_order_relaxed) >= kCheckpointBound) return true;
        checkpoint_wake_.wait_for(lock, std::chrono::nanoseconds(quiet - since));
    }
}

void Database::checkpoint_loop() {
    pthread_setname_np(pthread_self(), "db-checkpoint");
    std::unique_ptr<Connection> conn;
    std::unique_lock lock(checkpoint_mutex_);
    for (;;) {
        checkpoint_wake_.wait(lock, [&] { return checkpoint_due_ || checkpoints_stopped_; });
        if (!wait_for_pause(lock)) break;
        lock.unlock();
        int rc = SQLITE_OK;
        try {
            if (!conn) {
                conn = std::make_unique<Connection>(Connection::open(path_.string()));
                sqlite3_busy_handler(conn->handle(), checkpoint_busy, nullptr);
            }
            // The whole log is copied and synced once, and the next commit
            // starts it over. A passive checkpoint beside steady commits
            // never finds the log wholly copied, so the log kept growing and
            // every commit past the mark cost a copy and two syncs.
            rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        } catch (const std::exception&) {
            rc = SQLITE_ERROR;
        }
        if (rc == SQLITE_OK) log_restarted_.store(true, std::memory_order_relaxed);
        lock.lock();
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
