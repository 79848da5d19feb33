// The application database: a small pool of SQLite connections to one file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/db/sqlite.hpp"

namespace velmora::db {

class Database;
using DbConn = std::shared_ptr<Database>;

// At most `kMaxConnections` statements run at once; a caller waits for a free
// connection at most `kAcquireTimeout`.
inline constexpr std::size_t kMaxConnections = 10;
inline constexpr std::chrono::seconds kAcquireTimeout{5};
// A commit leaving the write-ahead log at this many pages or more (SQLite's
// own default) has it checkpointed into the main file on a thread and a
// connection of the pool's own, beside the writers, which never wait for it.
// The checkpoint waits for a gap in the commits as long as its last pass
// took (at least `kCheckpointQuiet`), so that the pass copies the whole log
// and its syncs once, and the next commit starts the log over. Writes coming
// too fast for such a gap have the log copied beside them whenever
// `kCheckpointBacklog` pages wait for it, and let the log reach
// `kCheckpointBound` pages; the checkpoint then holds new writers out while
// it copies what is left of the log, a backlog's worth at most.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kCheckpointBound = kCheckpointPages * 3 / 2;
inline constexpr int kCheckpointBacklog = 200;
inline constexpr std::chrono::milliseconds kCheckpointQuiet{2};
// A commit leaving the log at this many pages waits (at most kCheckpointWait)
// for the checkpoint's next try: it fell behind the writes.
inline constexpr int kCheckpointLimit = kCheckpointPages * 2;
inline constexpr std::chrono::milliseconds kCheckpointWait{50};

class Database : public std::enable_shared_from_this<Database> {
public:
    // Opens the first connection at once, so a file that cannot be opened fails here.
    static DbConn open(const std::filesystem::path& file);
    ~Database();

    const std::filesystem::path& path() const noexcept { return path_; }

    // One connection of the pool, given back when the lease ends.
    class Lease {
    public:
        Lease(Lease&& o) noexcept : db_(std::move(o.db_)), conn_(std::move(o.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const noexcept { return *conn_; }
        Connection* operator->() const noexcept { return conn_.get(); }

    private:
        friend class Database;
        Lease(DbConn db, std::unique_ptr<Connection> conn) : db_(std::move(db)), conn_(std::move(conn)) {}
        DbConn db_;
        std::unique_ptr<Connection> conn_;
    };

    // Throws Error "database closed" once `close` has run. Inside an
    // `Immediate` scope it throws `WouldWait` where it would wait for a
    // connection or open one.
    Lease acquire();

    // Whether a write may run on the caller's thread now: not while the next
    // commit is due to start the log over, which syncs its header, nor while
    // the log is past its bound, where a commit may wait for the checkpoint.
    bool writes_here() const noexcept {
        return !log_restarted_.load(std::memory_order_relaxed) &&
               log_pages_.load(std::memory_order_relaxed) < kCheckpointBound;
    }

    // Ends the pool for the exit: no new lease is handed out, the WAL is
    // checkpointed into the main file and truncated, and every connection is
    // closed, the leased ones as they come back (waiting at most `limit` for
    // them). Afterwards the main file alone holds the whole database.
    void close(std::chrono::milliseconds limit);

    // Closes the idle connections but the last used, and gives back the kept
    // one's page cache: for when a burst of work is over.
    void shed_idle();

    // Runs `f(Connection&)` on a leased connection.
    template <class F>
    decltype(auto) with(F&& f) {
        auto lease = acquire();
        return f(*lease);
    }

private:
    explicit Database(std::filesystem::path path) : path_(std::move(path)) {}
    void give_back(std::unique_ptr<Connection> conn);
    std::unique_ptr<Connection> connect();
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void checkpoint_loop();
    // Copies the log into the main file; called and left with `lock` held.
    int checkpoint(Connection& conn, std::unique_lock<std::mutex>& lock);
    // Waits for a gap in the commits long enough for a pass, or for the log's
    // bound; false when stopped.
    bool wait_for_gap(std::unique_lock<std::mutex>& lock);
    void stop_checkpoints();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    bool closed_ = false;

    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_wake_;
    std::condition_variable checkpoint_done_;
    std::uint64_t checkpoint_tries_ = 0;
    // Set by the commit that asked for a checkpoint, cleared once it ran.
    std::atomic<bool> checkpoint_due_ = false;
    // Pages in the log after the last commit, and when that commit ended.
    std::atomic<int> log_pages_ = 0;
    std::atomic<std::int64_t> last_commit_ns_ = 0;
    // The time between the last two commits' ends.
    std::atomic<std::int64_t> commit_gap_ns_ = 0;
    // While the checkpoint waits for a gap: the gap it waits for. A commit
    // after a gap as long wakes it; a shorter one leaves it to its own timed
    // wait, so commits coming close together wake no other thread.
    std::atomic<std::int64_t> checkpoint_waits_ns_ = 0;
    // What the last pass that copied the whole log took.
    std::int64_t pass_ns_ = 0;
    // The pages of the log the passes have copied so far; 0 once it starts over.
    std::atomic<int> backfilled_ = 0;
    std::atomic<bool> log_restarted_ = false;
    bool checkpoints_stopped_ = false;
    std::thread checkpointer_;
};

}  // namespace velmora::db
