// A small RAII wrapper over the SQLite C API. Every value is bound, never spliced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::db {

// Busy time-out of every connection: a locked database waits this long, then fails.
inline constexpr int kBusyTimeoutMs = 5000;
// Bound values per statement; a larger batch fails whole.
inline constexpr int kMaxVariables = 32766;

// Quotes an identifier for SQL text ("group" and "key" are keywords).
std::string quote_ident(std::string_view name);

class Statement;
class CachedStatement;

class Connection {
public:
    // Opens (creating when missing) the file with WAL, through SQLite's own
    // VFS, with the busy time-out and the variable limit.
    // Throws Error with SQLite's message.
    static Connection open(const std::string& path);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Runs one or more statements without parameters.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);
    // The statement of this text, prepared once per connection and kept; it
    // is reset (bindings cleared) when the lease ends. For fixed texts only.
    CachedStatement cached(const std::string& sql);
    std::int64_t changes() const;
    std::string errmsg() const;
    sqlite3* handle() const noexcept { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const noexcept;
    };
    explicit Connection(sqlite3* db);
    std::unique_ptr<sqlite3, Close> db_;
    // Declared after db_, so the statements are finalized before the close.
    std::unique_ptr<std::unordered_map<std::string, Statement>> statements_;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Parameters count from 1, as in SQLite.
    void bind(int index, std::string_view text);
    // As bind, without SQLite's own copy of the text: for texts that stay
    // alive and unchanged until the statement has stepped. Saves copying a
    // row's long texts once more before they are written.
    void bind_borrowed(int index, std::string_view text);
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind_null(int index);

    // Steps once: true when a row is ready, false when done. Throws on error.
    bool step();
    void reset();

    int column_count() const;
    std::string_view column_name(int i) const;
    ColumnType column_type(int i) const;
    std::int64_t column_int(int i) const;
    double column_double(int i) const;
    std::string_view column_text(int i) const;
    std::string_view sql() const;

private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt* st) const noexcept;
    };
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    [[noreturn]] void fail() const;
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> st_;
};

class CachedStatement {
public:
    explicit CachedStatement(Statement& st) : st_(&st) {}
    CachedStatement(CachedStatement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement() {
        if (st_) st_->reset();
    }
    Statement& operator*() const noexcept { return *st_; }
    Statement* operator->() const noexcept { return st_; }

private:
    Statement* st_;
};

// Marks the calls of this thread as ones that must not wait: while one
// lives, a connection whose lock is held by another refuses at once
// (SQLITE_BUSY) instead of waiting, and the pool throws `WouldWait` where it
// would wait for a connection. Only a statement that would begin a
// transaction refuses; inside one the busy time-out holds as before, so
// nothing already done is ever cut short.
class Immediate {
public:
    Immediate();
    ~Immediate();
    Immediate(const Immediate&) = delete;
    Immediate& operator=(const Immediate&) = delete;
    // Whether this thread is inside a scope.
    static bool active() noexcept;
    // Whether a call in this thread's scope refused to wait.
    static bool refused() noexcept;
    // Marks the scope as having refused.
    static void refuse() noexcept;

private:
    bool outer_;
};

// What the pool throws inside an `Immediate` scope instead of waiting.
struct WouldWait : Error {
    WouldWait() : Error("would wait for a database connection") {}
};

// BEGIN IMMEDIATE on construction; rolls back unless `commit` ran.
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool done_ = false;
};

// Holds commits of the connection unsynced while it lives. The first
// transaction of a new database fills a log no commit has used: without the
// syncs of its header and its folder, a power loss at worst takes the whole
// transaction, and the next start finds the database as it was before it. No
// checkpoint runs meanwhile, so the main file never takes a page the log may
// lose.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(Connection& conn);
    ~UnsyncedCommits();
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    Connection& conn_;
};

}  // namespace velmora::db
