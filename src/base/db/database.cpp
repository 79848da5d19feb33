#include "base/db/database.hpp"

namespace velmora::db {

DbConn Database::open(const std::filesystem::path& file) {
    DbConn db(new Database(file));
    db->idle_.push_back(std::make_unique<Connection>(Connection::open(file.string())));
    db->open_ = 1;
    return db;
}

Database::Lease::~Lease() {
    if (conn_) db_->give_back(std::move(conn_));
}

void Database::give_back(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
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
                return Lease(shared_from_this(), std::make_unique<Connection>(Connection::open(path_.string())));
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
