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
        idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
}

Database::Lease Database::acquire() {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
    for (;;) {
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
