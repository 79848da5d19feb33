#include "base/db/sqlite.hpp"
#include "base/db/damage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sqlite3.h>

namespace velmora::db {

namespace {

// Narrows an existing file to owner-only through a path descriptor: closing an
// ordinary descriptor of the file would drop every POSIX lock this process holds
// on it, SQLite's among them, and another process could then take the database
// as unused and delete its live write-ahead log.
void narrow_to_owner(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 && st.st_uid == ::geteuid()) {
        ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0600);
    }
    ::close(fd);
}

// The file holds secrets and host names: it is made (or tightened to) 0600
// before SQLite opens it, whatever the umask. SQLite gives its -wal and -shm
// files the mode of the database file. True when the file was made here.
bool make_owner_only(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return false;
    // A file made here is locked by no one yet, so this descriptor may be closed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
        return true;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) narrow_to_owner(path + suffix);
    return false;
}

// Syncs the connection's database file through SQLite's own handle of it.
void sync_main_file(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        throw Error("no file to sync");
    if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
        throw Error(std::string("sync the database file: ") + sqlite3_errstr(rc));
}

thread_local bool immediate_active = false;
thread_local bool immediate_refused = false;

// Waits out a lock held by another connection for the busy time-out in all.
// SQLite's own wait sleeps 1, 2, 5, 10 ms and more between its tries, so a
// writer behind a commit of a millisecond slept past it: the first tries
// here come every 100 us, later ones every millisecond.
int busy_wait(void* db, int tries) {
    // Nothing is begun yet, so the caller may as well take its work elsewhere.
    if (immediate_active && sqlite3_get_autocommit(static_cast<sqlite3*>(db))) {
        immediate_refused = true;
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point since;
    const auto now = Clock::now();
    if (tries == 0) since = now;
    if (now - since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    std::this_thread::sleep_for(tries < 30 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000));
    return 1;
}

}  // namespace

std::string quote_ident(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void Connection::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db)
    : db_(db), statements_(std::make_unique<std::unordered_map<std::string, Statement>>()) {}

CachedStatement Connection::cached(const std::string& sql) {
    auto it = statements_->find(sql);
    if (it == statements_->end()) it = statements_->emplace(sql, prepare(sql)).first;
    return CachedStatement(it->second);
}

Connection Connection::open(const std::string& path) {
    // SQLite's memory statistics take a process-wide lock around every
    // allocation, and nothing reads them. Set before SQLite's first use, which
    // is the first open.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    const bool created = make_owner_only(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        throw Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_handler(raw, busy_wait, raw);
    sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);
    if (created) {
        // The switch to WAL writes the new file's first page through a
        // rollback journal, synced three times (journal, folder, file) for a
        // database that holds nothing yet; one sync of the file, after it,
        // keeps that page whole after a power loss just the same.
        conn.exec("PRAGMA synchronous=OFF");
        conn.exec("PRAGMA journal_mode=WAL");
        sync_main_file(raw);
    }
    // In WAL mode NORMAL syncs at checkpoints, not at every commit: the file
    // stays whole after a crash of the process or the machine; only the
    // last commits before a power loss can be rolled back.
    conn.exec("PRAGMA synchronous=NORMAL");
    if (!created) conn.exec("PRAGMA journal_mode=WAL");
    return conn;
}

void Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_.get());
        sqlite3_free(err);
        throw Error(std::move(msg));
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        throw Error(sqlite3_errmsg(db_.get()));
    }
    return Statement(db_.get(), st);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
std::string Connection::errmsg() const { return sqlite3_errmsg(db_.get()); }

void Statement::Finalize::operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }

void Statement::fail() const { throw Error(sqlite3_errmsg(db_)); }

void Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(st_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail();
}
void Statement::bind_borrowed(int index, std::string_view text) {
    if (sqlite3_bind_text64(st_.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) fail();
}
void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(st_.get(), index, value) != SQLITE_OK) fail();
}
void Statement::bind(int index, double value) {
    if (sqlite3_bind_double(st_.get(), index, value) != SQLITE_OK) fail();
}
void Statement::bind_null(int index) {
    if (sqlite3_bind_null(st_.get(), index) != SQLITE_OK) fail();
}

bool Statement::step() {
    int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable; the error text stays on the connection until reset.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(st_.get());
    throw Error(std::move(msg));
}

void Statement::reset() {
    sqlite3_reset(st_.get());
    sqlite3_clear_bindings(st_.get());
}

int Statement::column_count() const { return sqlite3_column_count(st_.get()); }
std::string_view Statement::column_name(int i) const { return sqlite3_column_name(st_.get(), i); }

ColumnType Statement::column_type(int i) const {
    switch (sqlite3_column_type(st_.get(), i)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(st_.get(), i); }
double Statement::column_double(int i) const { return sqlite3_column_double(st_.get(), i); }

std::string_view Statement::column_text(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), i));
    int n = sqlite3_column_bytes(st_.get(), i);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view Statement::sql() const { return sqlite3_sql(st_.get()); }

std::optional<std::string> damage_of(const std::string& path, DamageCheck depth) {
    sqlite3* raw = nullptr;
    // Read only: the log a crash left is read along, but nothing is copied
    // into the file, at the close either.
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Each page is read once: a cache of the file's size would be freed at
    // the close but stay in the thread's heap, under its trim threshold.
    sqlite3_exec(raw, "PRAGMA cache_size=-64", nullptr, nullptr, nullptr);
    const auto damaged = [&](int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; };
    sqlite3_stmt* st = nullptr;
    const char* sql = depth == DamageCheck::Pages ? "PRAGMA quick_check" : "SELECT 'ok' FROM sqlite_schema";
    int rc = sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> check(st, sqlite3_finalize);
    if (rc != SQLITE_OK) {
        if (damaged(sqlite3_extended_errcode(raw))) return std::string(sqlite3_errmsg(raw));
        return std::nullopt;
    }
    std::string found;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const std::string line = text ? text : "";
        if (line == "ok") continue;
        if (!found.empty()) found += "; ";
        found += line;
    }
    if (rc != SQLITE_DONE && damaged(sqlite3_extended_errcode(raw))) return std::string(sqlite3_errmsg(raw));
    if (!found.empty()) return found;
    return std::nullopt;
}

Immediate::Immediate() : outer_(immediate_active) {
    immediate_active = true;
    immediate_refused = false;
}
Immediate::~Immediate() { immediate_active = outer_; }
bool Immediate::refused() noexcept { return immediate_active && immediate_refused; }
bool Immediate::active() noexcept { return immediate_active; }
void Immediate::refuse() noexcept { immediate_refused = true; }

// BEGIN and COMMIT are stepped from statements kept on the connection: parsed
// again for every transaction, they took about 6,000 of the 78,000
// instructions a one-row insert adds to a request.
namespace {
void run_kept(Connection& conn, const std::string& sql) {
    auto st = conn.cached(sql);
    while (st->step()) {
    }
}
}  // namespace

Transaction::Transaction(Connection& conn) : conn_(conn) {
    static const std::string begin = "BEGIN IMMEDIATE";
    run_kept(conn_, begin);
}

Transaction::~Transaction() {
    if (done_) return;
    try {
        conn_.exec("ROLLBACK");
    } catch (...) {
        // Nothing more can be done: SQLite already rolled back on the failure that got us here.
    }
}

void Transaction::commit() {
    static const std::string commit = "COMMIT";
    run_kept(conn_, commit);
    done_ = true;
}

UnsyncedCommits::UnsyncedCommits(Connection& conn) : conn_(conn) { conn_.exec("PRAGMA synchronous=OFF"); }

UnsyncedCommits::~UnsyncedCommits() {
    try {
        conn_.exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
        // Only a closed connection refuses a pragma, and that one takes no commits.
    }
}

}  // namespace velmora::db
