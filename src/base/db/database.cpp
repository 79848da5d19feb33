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

int Database::on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages < kCheckpointPages) return SQLITE_OK;
    auto& db = *static_cast<Database*>(self);
    std::lock_guard lock(db.checkpoint_mutex_);
    if (db.checkpoints_stopped_) return SQLITE_OK;
    db.checkpoint_due_ = true;
    if (!db.checkpointer_.joinable()) db.checkpointer_ = std::thread([&db] { db.checkpoint_loop(); });
    db.checkpoint_wake_.notify_one();
    return SQLITE_OK;
}

void Database::checkpoint_loop() {
    pthread_setname_np(pthread_self(), "db-checkpoint");
    std::unique_ptr<Connection> conn;
    std::unique_lock lock(checkpoint_mutex_);
    for (;;) {
        checkpoint_wake_.wait(lock, [&] { return checkpoint_due_ || checkpoints_stopped_; });
        if (checkpoints_stopped_) break;
        checkpoint_due_ = false;
        lock.unlock();
        try {
            if (!conn) conn = std::make_unique<Connection>(Connection::open(path_.string()));
            // Passive, as SQLite's own: writers and readers go on meanwhile, and a
            // log still in use waits for the next commit's call.
            sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } catch (const std::exception&) {
            // Left to the next commit past the mark, or to the checkpoint at close.
        }
        lock.lock();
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
    checkpoint_wake_.notify_one();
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
