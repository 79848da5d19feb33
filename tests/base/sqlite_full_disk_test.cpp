// A full disk met at any write or sync of a connection's database or log
// leaves a whole file: the transaction that met it fails and is rolled back,
// every commit acknowledged before it is there, and the connection commits
// again once the space is back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/db/sqlite.hpp"
#include "support/work_dir.hpp"

namespace velmora::db {
namespace sqlite_full_disk_test {

namespace fs = std::filesystem;

// SQLite's default VFS with one write, or one sync, failing as a full disk
// fails it: the write stored in part and SQLITE_FULL, the sync
// SQLITE_IOERR_FSYNC. Every file goes through it, the log and journals too.
struct FullDisk {
    // Only calls of the chosen kind are counted; calls of the other kind pass through and leave
    // the counter alone.
    enum class Kind { Write, Sync };
    Kind kind = Kind::Write;
    long fail_at = -1;  // the call that fails, counted from 0; none when negative
    long calls = 0;

    // Compares first and counts afterwards, so fail_at 0 hits the first call. The counter then
    // moves past fail_at, so a run has at most one failure. It starts at 0 and only grows, so -1
    // is never met.
    bool fails() { return calls++ == fail_at; }
};

// Global because SQLite's file callbacks receive only the file pointer. run_once sets it before
// each run and clears it afterwards.
FullDisk g_disk;

// SQLite allocates this block and treats it as a sqlite3_file, so head must stay the first member
// for the casts to hold. The file behind it is a separate allocation that belongs to this one and
// is freed on close.
struct File {
    sqlite3_file head;
    sqlite3_file* real;
};

sqlite3_vfs* unix_vfs() {
    // Looked up by name, not as the default, because the default is replaced while a test runs.
    static sqlite3_vfs* const vfs = sqlite3_vfs_find("unix");
    return vfs;
}

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *real(f)->pMethods; }

int write_file(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    if (g_disk.kind == FullDisk::Kind::Write && g_disk.fails()) {
        // Half of the data reaches the file, as in a torn write: a 4096-byte page leaves 2048 new
        // bytes in front of old ones. The result is ignored, since the call reports a full disk
        // either way.
        if (n > 1) io(f).xWrite(real(f), data, n / 2, offset);
        return SQLITE_FULL;
    }
    return io(f).xWrite(real(f), data, n, offset);
}

int sync_file(sqlite3_file* f, int flags) {
    if (g_disk.kind == FullDisk::Kind::Sync && g_disk.fails()) return SQLITE_IOERR_FSYNC;
    return io(f).xSync(real(f), flags);
}

int close_file(sqlite3_file* f) {
    // The close still uses the inner file, so its memory is released afterwards. SQLite frees only
    // the outer block.
    const int rc = io(f).xClose(real(f));
    sqlite3_free(real(f));
    return rc;
}

// Forwards one method to the inner file. The argument types are spelled out in the table below, so
// that each instance has exactly the signature of the function pointer it fills.
template <auto Method, class... A>
int pass(sqlite3_file* f, A... a) {
    return (io(f).*Method)(real(f), a...);
}

// Written by hand because this method returns nothing, while pass returns an int.
void shm_barrier(sqlite3_file* f) { io(f).xShmBarrier(real(f)); }

// The entries are positional and must follow the order in which sqlite3_io_methods declares them.
// Version 3 tells SQLite that the shared-memory methods, which write-ahead logging needs, and the
// two fetch methods are present.
const sqlite3_io_methods kMethods = {
    3,
    close_file,
    pass<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    write_file,
    pass<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    sync_file,
    pass<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    pass<&sqlite3_io_methods::xLock, int>,
    pass<&sqlite3_io_methods::xUnlock, int>,
    pass<&sqlite3_io_methods::xCheckReservedLock, int*>,
    pass<&sqlite3_io_methods::xFileControl, int, void*>,
    pass<&sqlite3_io_methods::xSectorSize>,
    pass<&sqlite3_io_methods::xDeviceCharacteristics>,
    pass<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
    pass<&sqlite3_io_methods::xShmLock, int, int, int>,
    shm_barrier,
    pass<&sqlite3_io_methods::xShmUnmap, int>,
    pass<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
    pass<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    // SQLite calls xClose after a failed open if pMethods is set. Keeping it null until the end
    // means close_file never sees a file that was not opened.
    file->head.pMethods = nullptr;
    // The size the inner VFS needs is known only at run time, so it cannot be a plain member of
    // File.
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(unix_vfs()->szOsFile));
    if (!file->real) return SQLITE_NOMEM;
    // Zeroed, so that the check of pMethods below reads a null if xOpen set nothing.
    std::memset(file->real, 0, static_cast<std::size_t>(unix_vfs()->szOsFile));
    const int rc = unix_vfs()->xOpen(unix_vfs(), name, file->real, flags, out_flags);
    if (rc != SQLITE_OK || !file->real->pMethods) {
        // close_file will not run for this file, so the inner memory has to be released here.
        sqlite3_free(file->real);
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    file->head.pMethods = &kMethods;
    return SQLITE_OK;
}

// Made the default for the test's connections (Connection::open takes the
// default), SQLite's own again afterwards.
struct FullDiskVfs {
    sqlite3_vfs vfs{};
    FullDiskVfs() {
        // Copying the whole table leaves deleting, access checks and the rest with the unix
        // functions; only opening is replaced.
        vfs = *unix_vfs();
        vfs.zName = "full-disk";
        // SQLite reserves this many bytes per file, so it must be the size of the wrapper and not
        // that of the unix file.
        vfs.szOsFile = sizeof(File);
        vfs.xOpen = open_file;
        vfs.pNext = nullptr;
        // SQLite keeps the pointer, so this object must stay at its address until it is
        // unregistered. The 1 makes it the default.
        sqlite3_vfs_register(&vfs, 1);
    }
    ~FullDiskVfs() {
        // Unregistered while vfs still exists, so SQLite is not left with a dangling pointer.
        // Registering the unix VFS again only makes it the default once more.
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(unix_vfs(), 1);
    }
};

using Rows = std::map<std::int64_t, std::string>;

// Every piece carries the id, the version and a counter, so a page left over from another row or
// an older version shows up as a difference. For example, text_of(2, 1, 8) builds "2.1:0;2.1:1;"
// and cuts it to "2.1:0;2.".
std::string text_of(std::int64_t id, int version, std::size_t size) {
    std::string t;
    t.reserve(size + 32);
    for (int i = 0; t.size() < size; ++i) t += fmt::format("{}.{}:{};", id, version, i);
    t.resize(size);
    return t;
}

// One step of the workload: its writes, in one transaction, and the rows it
// leaves when it commits.
struct Step {
    std::string name;
    // Throws when the step fails, and must then leave the rows as they were.
    std::function<void(Connection&, Rows&)> run;
};

void put(Connection& c, Rows& rows, std::int64_t id, std::string body) {
    auto st = c.prepare("INSERT INTO item(id, body) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET body = excluded.body");
    st.bind(1, id);
    st.bind(2, body);
    while (st.step()) {
    }
    // The expected rows change only after the statement has run to its end without an error.
    rows[id] = std::move(body);
}

// Inserts, updates and a delete of small rows, chat items of 200 KB (fifty
// pages each), and a checkpoint of each kind between them.
std::vector<Step> workload() {
    auto in_transaction = [](std::function<void(Connection&, Rows&)> f) {
        return [f](Connection& c, Rows& rows) {
            // The step edits a copy, which replaces the expected rows only after the commit has
            // returned. An exception from the step or the commit leaves rows at the last
            // acknowledged state.
            Rows next = rows;
            Transaction tx(c);
            f(c, next);
            tx.commit();
            rows = std::move(next);
        };
    };
    auto checkpoint = [](const char* kind) {
        return [kind](Connection& c, Rows&) {
            auto st = c.prepare(fmt::format("PRAGMA wal_checkpoint({})", kind));
            // An error SQLite met is thrown by the step.
            if (!st.step() || st.column_int(0) != 0) throw Error("checkpoint not done");
        };
    };
    // Each step works whichever earlier one failed. If the first did not commit, the update of row
    // 2 becomes an insert, and the delete of row 3 removes nothing from the table or from the
    // expected rows.
    return {
        {"small rows", in_transaction([](Connection& c, Rows& rows) {
             for (int id = 1; id <= 5; ++id) put(c, rows, id, text_of(id, 0, 100));
         })},
        {"a chat item", in_transaction([](Connection& c, Rows& rows) { put(c, rows, 100, text_of(100, 0, 200'000)); })},
        {"an update", in_transaction([](Connection& c, Rows& rows) { put(c, rows, 2, text_of(2, 1, 3000)); })},
        {"passive checkpoint", checkpoint("PASSIVE")},
        {"a batch", in_transaction([](Connection& c, Rows& rows) {
             for (int id = 10; id < 30; ++id) put(c, rows, id, text_of(id, 0, 4000));
         })},
        {"a delete", in_transaction([](Connection& c, Rows& rows) {
             c.exec("DELETE FROM item WHERE id = 3");
             rows.erase(3);
         })},
        {"the chat item again", in_transaction([](Connection& c, Rows& rows) {
             put(c, rows, 100, text_of(100, 1, 200'000));
             put(c, rows, 101, text_of(101, 0, 50'000));
         })},
        {"truncating checkpoint", checkpoint("TRUNCATE")},
        {"more rows", in_transaction([](Connection& c, Rows& rows) {
             for (int id = 30; id < 33; ++id) put(c, rows, id, text_of(id, 0, 500));
         })},
    };
}

// The file read by SQLite's own VFS: integrity_check's verdict and the rows.
struct Found {
    std::string integrity;
    Rows rows;
};

Found read_back(const fs::path& file) {
    Found out;
    sqlite3* raw = nullptr;
    // The VFS is named because the failing one is still the default here. Without the create flag,
    // a missing file is an error instead of a new, empty database that would pass the check.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix");
    // Takes ownership before the result is checked, because a failed open can still return a
    // handle that needs closing.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        out.integrity = sqlite3_errstr(rc);
        return out;
    }
    // Returns the error text if the statement cannot be prepared, and an empty text otherwise.
    auto query = [&](const char* sql, auto&& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(raw));
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
        return std::string();
    };
    if (auto e = query("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
            // A sound file gives the single row "ok", a damaged one a row per problem. Joining
            // them means that only a sound file ends up as exactly "ok".
            out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        });
        !e.empty()) {
        out.integrity = e;
    }
    query("SELECT id, body FROM item", [&](sqlite3_stmt* st) {
        out.rows[sqlite3_column_int64(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    });
    return out;
}

// The first loop finds commits that were lost or altered, the second rows that should not be
// there. The second also catches a deleted row that returns, such as row 3 after its delete was
// acknowledged.
std::string differences(const Rows& expected, const Rows& found) {
    std::string out;
    for (const auto& [id, body] : expected) {
        auto it = found.find(id);
        if (it == found.end()) out += fmt::format(" row {} missing;", id);
        else if (it->second != body) out += fmt::format(" row {} differs;", id);
    }
    for (const auto& [id, _] : found) {
        if (!expected.contains(id)) out += fmt::format(" row {} was never acknowledged;", id);
    }
    return out;
}

// Runs the workload on a new file with the `fail_at`-th call of the kind
// failing, then one more commit; the calls the run made.
long run_once(const fs::path& file, FullDisk::Kind kind, long fail_at, std::string& failures) {
    // Set before the connection opens, so the calls made by opening and by creating the table are
    // counted and can fail too.
    g_disk = FullDisk{kind, fail_at, 0};
    Rows acknowledged;
    std::string failed_step;
    {
        // Optional, so that a connection whose setup failed can be dropped and opened anew. The
        // enclosing block closes it before the file is read back.
        std::optional<Connection> c;
        try {
            c.emplace(Connection::open(file.string()));
            c->exec("CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        } catch (const std::exception& e) {
            failed_step = fmt::format("the open ({})", e.what());
            c.reset();
            // The one failure has been used up, so this second try must succeed; an exception here
            // ends the test. The table may or may not exist by now, hence IF NOT EXISTS.
            c.emplace(Connection::open(file.string()));
            c->exec("CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        }
        for (const auto& step : workload()) {
            try {
                step.run(*c, acknowledged);
            } catch (const std::exception& e) {
                // Only one call fails per run, so at most one step may fail with it. A second
                // failure means that the connection did not recover, and is recorded.
                if (!failed_step.empty()) {
                    failures += fmt::format("call {}: {} failed after {} had ({})\n", fail_at, step.name, failed_step,
                                            e.what());
                }
                failed_step = fmt::format("{} ({})", step.name, e.what());
            }
        }
        // The space is back: the same connection commits again. When the
        // failing call is this commit's own, the space comes back after it.
        const bool may_fail_here = fail_at >= g_disk.calls;
        // If the workload made 250 calls, numbered 0 to 249, a fail_at of 250 or more can still
        // strike this commit, so it gets a second attempt. With a smaller fail_at, or -1, the
        // first attempt has to succeed.
        for (int attempt = 0; attempt < (may_fail_here ? 2 : 1); ++attempt) {
            try {
                Transaction tx(*c);
                Rows next = acknowledged;
                // Id 1000 is not used by the workload, so this row can only come from here.
                put(*c, next, 1000, "after");
                tx.commit();
                acknowledged = std::move(next);
                break;
            } catch (const std::exception& e) {
                if (!may_fail_here || attempt > 0) {
                    failures += fmt::format("call {}: the commit after {} failed: {}\n", fail_at, failed_step,
                                            e.what());
                }
            }
        }
    }
    // Read after the block, so the calls made by closing the connection are included, and before
    // the reset, which clears the count.
    const long calls = g_disk.calls;
    g_disk = FullDisk{};
    auto found = read_back(file);
    if (found.integrity != "ok") failures += fmt::format("call {} ({}): integrity_check: {}\n", fail_at, failed_step, found.integrity);
    if (auto d = differences(acknowledged, found.rows); !d.empty()) {
        failures += fmt::format("call {} ({}):{}\n", fail_at, failed_step, d);
    }
    return calls;
}

class FullDiskAt : public ::testing::TestWithParam<FullDisk::Kind> {
protected:
    FullDiskVfs vfs;
    test::WorkDir dir{"sqlite-full"};
};

INSTANTIATE_TEST_SUITE_P(Kinds, FullDiskAt, ::testing::Values(FullDisk::Kind::Write, FullDisk::Kind::Sync),
                         [](const auto& info) { return info.param == FullDisk::Kind::Write ? "write" : "sync"; });

TEST_P(FullDiskAt, every_call_leaves_a_whole_file_with_every_acknowledged_commit) {
    std::string failures;
    // A run without a failure gives the number of calls to try. With a total of 250, the loop
    // below makes 250 runs, failing call 0 in the first and call 249 in the last.
    const long total = run_once(dir.path / "clean.db", GetParam(), -1, failures);
    ASSERT_EQ(failures, "");
    // Guards against a loop that passes because it has hardly anything to fail.
    ASSERT_GT(total, GetParam() == FullDisk::Kind::Write ? 200 : 2) << "the workload makes too few calls to test";
    for (long n = 0; n < total; ++n) {
        const auto file = dir.path / fmt::format("n{}.db", n);
        run_once(file, GetParam(), n, failures);
        // The empty suffix stands for the database itself. Removing a file that does not exist is
        // no error, and deleting after each run keeps hundreds of databases from piling up.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
    }
    // Failures are collected as text over the whole loop, so one report names each call that went
    // wrong instead of stopping at the first.
    EXPECT_EQ(failures, "") << total << " calls";
}

}  // namespace sqlite_full_disk_test
}  // namespace velmora::db
