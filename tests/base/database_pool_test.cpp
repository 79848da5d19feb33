// The connection pool against another process using the same file, as the
// sqlite3 shell or a backup tool would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/db/database.hpp"
#include "sqlite_shell.hpp"
#include "support/work_dir.hpp"

namespace velmora::db {
namespace database_pool_test {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DatabasePool, another_process_sees_every_write_after_more_connections_are_opened) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    auto db = Database::open(file);
    db->with([](Connection& c) { c.exec("CREATE TABLE t(v INTEGER)"); });
    {
        // Two leases at once make the pool open a second connection to the same file.
        auto a = db->acquire();
        auto b = db->acquire();
        a->exec("INSERT INTO t VALUES (1)");
    }
    // The shell opens and closes the file; were the pool's locks gone it would
    // take the file as unused and delete the live write-ahead log.
    EXPECT_EQ(test::sqlite_shell(file, "SELECT count(*) FROM t"), "1\n");
    EXPECT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
    db->with([](Connection& c) { c.exec("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(test::sqlite_shell(file, "SELECT group_concat(v) FROM t"), "1,2\n");
    db->close(std::chrono::milliseconds(1000));
    EXPECT_EQ(test::sqlite_shell(file, "SELECT group_concat(v) FROM t"), "1,2\n");
}

// A write behind another connection's open transaction waits for its end,
// however long it is held within the busy time-out.
TEST(DatabasePool, a_write_waits_for_another_connections_transaction) {
    test::WorkDir dir("pool");
    auto db = Database::open(dir.path / "app.db");
    db->with([](Connection& c) { c.exec("CREATE TABLE t(v INTEGER)"); });
    for (int held_ms : {0, 30, 300}) {
        auto holder = db->acquire();
        holder->exec("BEGIN IMMEDIATE");
        holder->exec("INSERT INTO t VALUES (" + std::to_string(held_ms) + ")");
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
            holder->exec("COMMIT");
        });
        std::string error;
        try {
            db->with([&](Connection& c) { c.exec("INSERT INTO t VALUES (-" + std::to_string(held_ms) + ")"); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        release.join();
        EXPECT_EQ(error, "") << held_ms;
        EXPECT_EQ(db->with([&](Connection& c) {
                      auto st = c.prepare("SELECT count(*) FROM t WHERE abs(v) = " + std::to_string(held_ms));
                      st.step();
                      return st.column_int(0);
                  }),
                  2)
            << held_ms;
    }
}

// A lease that ends with its transaction still open (a statement failed on a
// full disk between BEGIN and COMMIT) hands on no lock and no old snapshot:
// the next write goes at once and nobody ever reads the half-done one.
TEST(DatabasePool, a_transaction_left_open_by_a_failed_lease_is_rolled_back) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    auto db = Database::open(file);
    db->with([](Connection& c) { c.exec("CREATE TABLE t(v INTEGER)"); });
    auto count = [&] {
        return db->with([](Connection& c) {
            auto st = c.prepare("SELECT count(*), coalesce(sum(v), 0) FROM t");
            st.step();
            return std::to_string(st.column_int(0)) + " " + std::to_string(st.column_int(1));
        });
    };
    for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN"}) {
        try {
            db->with([&](Connection& c) {
                c.exec(begin);
                c.exec("INSERT INTO t VALUES (100)");
                throw Error("database or disk is full");
            });
        } catch (const Error&) {
        }
        // The failed lease's connection is the next one handed out: held
        // here, so the write goes through another connection, which an open
        // transaction would keep out until the busy time-out failed it.
        auto failed = db->acquire();
        db->with([](Connection& c) { c.exec("INSERT INTO t VALUES (1)"); });
    }
    EXPECT_EQ(count(), "2 2");
    EXPECT_EQ(test::sqlite_shell(file, "SELECT count(*), sum(v) FROM t"), "2|2\n");
}

TEST(DatabasePool, opening_makes_the_files_owner_only_and_follows_no_link) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    {
        auto db = Database::open(file);
        db->with([](Connection& c) { c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1)"); });
        EXPECT_EQ(mode_of(file), 0600u);
        // Files left open to others by an older build are narrowed by the next connection.
        fs::permissions(file, fs::perms(0644));
        fs::permissions(file.string() + "-wal", fs::perms(0644));
        auto a = db->acquire();
        auto b = db->acquire();
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
        db->close(std::chrono::milliseconds(0));
    }
    // A link in place of the file is not followed to change its target's mode.
    const auto target = dir.path / "elsewhere";
    { std::FILE* f = std::fopen(target.c_str(), "w"); std::fclose(f); }
    fs::permissions(target, fs::perms(0644));
    const auto link = dir.path / "linked.db";
    fs::create_symlink(target, link);
    try {
        auto db = Database::open(link);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(mode_of(target), 0644u);
}

std::string pragma(Connection& c, const std::string& name) {
    auto st = c.prepare("PRAGMA " + name);
    return st.step() ? std::string(st.column_text(0)) : std::string();
}

// A new file skips the syncs of its switch to the log: each connection, the
// first on a new file or a later one, still runs in WAL mode syncing at
// checkpoints, and the header of the file itself names WAL.
TEST(DatabasePool, connections_to_a_new_or_existing_file_use_the_log_and_sync_at_checkpoints) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    auto db = Database::open(file);
    {
        auto first = db->acquire();
        auto second = db->acquire();
        for (auto* c : {&*first, &*second}) {
            EXPECT_EQ(pragma(*c, "journal_mode"), "wal");
            EXPECT_EQ(pragma(*c, "synchronous"), "1");
        }
    }
    db->close(std::chrono::milliseconds(1000));
    std::FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char header[20] = {};
    const auto got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    ASSERT_EQ(got, sizeof header);
    EXPECT_EQ(header[18], 2) << "file format write version: WAL";
    EXPECT_EQ(header[19], 2) << "file format read version: WAL";
    auto again = Database::open(file);
    again->with([](Connection& c) {
        EXPECT_EQ(pragma(c, "journal_mode"), "wal");
        EXPECT_EQ(pragma(c, "synchronous"), "1");
    });
}

// Each connection marks itself with a temporary table of its own, which no
// other connection sees.
std::string marker_of(Connection& c) {
    auto st = c.prepare("SELECT name FROM temp.sqlite_master WHERE type = 'table'");
    return st.step() ? std::string(st.column_text(0)) : std::string();
}

// After a burst the idle connections but the last one given back are closed;
// the data stays, and the pool opens new ones for the next burst.
TEST(DatabasePool, shedding_keeps_the_last_connection_given_back_and_opens_new_ones_after) {
    test::WorkDir dir("pool");
    auto db = Database::open(dir.path / "app.db");
    db->with([](Connection& c) { c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (7)"); });
    {
        auto a = db->acquire();
        auto b = db->acquire();
        auto c = db->acquire();
        a->exec("CREATE TEMP TABLE mark_a(x)");
        b->exec("CREATE TEMP TABLE mark_b(x)");
        c->exec("CREATE TEMP TABLE mark_c(x)");
        // The lease ends in reverse: `a` is given back last.
    }
    db->shed_idle();
    auto a = db->acquire();
    auto b = db->acquire();
    auto c = db->acquire();
    EXPECT_EQ(marker_of(*a), "mark_a");
    EXPECT_EQ(marker_of(*b), "");
    EXPECT_EQ(marker_of(*c), "");
    for (auto* conn : {&*a, &*b, &*c}) {
        auto st = conn->prepare("SELECT v FROM t");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column_int(0), 7);
    }
}

// Waits (at most 20 s) until the main file holds at least `bytes`.
bool main_file_reaches(const fs::path& file, std::uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test::file_size_or_zero(file) < bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(DatabasePool, large_commits_reach_the_main_file_and_the_log_is_reused) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    const auto wal = fs::path(file.string() + "-wal");
    auto db = Database::open(file);
    db->with([](Connection& c) { c.exec("CREATE TABLE t(v TEXT)"); });
    // Each batch is about 6 MB: far past the log's checkpoint mark.
    const std::string text(200 * 1024, 'x');
    constexpr int kRows = 30;
    for (int batch = 1; batch <= 5; ++batch) {
        db->with([&](Connection& c) {
            Transaction tx(c);
            auto st = c.prepare("INSERT INTO t VALUES (?1)");
            for (int i = 0; i < kRows; ++i) {
                st.bind(1, text);
                while (st.step()) {
                }
                st.reset();
            }
            tx.commit();
        });
        ASSERT_TRUE(main_file_reaches(file, static_cast<std::uintmax_t>(batch) * kRows * text.size()))
            << "batch " << batch << " never reached the main file: " << test::file_size_or_zero(file) << " bytes";
        // The next commit starts the log over instead of growing it by a batch each time.
        // The file keeps its high-water mark: a checkpoint still syncing when the next
        // batch commits (a loaded disk) leaves one batch more, never five.
        EXPECT_LT(test::file_size_or_zero(wal), 4u * kRows * text.size()) << "batch " << batch;
        EXPECT_EQ(db->with([](Connection& c) {
            auto st = c.prepare("SELECT count(*), sum(length(v)) FROM t");
            st.step();
            return std::to_string(st.column_int(0)) + " " + std::to_string(st.column_int(1));
        }),
                  std::to_string(batch * kRows) + " " + std::to_string(batch * kRows * text.size()));
    }
    EXPECT_EQ(test::sqlite_shell(file, "SELECT count(*) FROM t"), std::to_string(5 * kRows) + "\n");
    db->close(std::chrono::milliseconds(1000));
    EXPECT_EQ(test::file_size_or_zero(wal), 0u) << "the close leaves the main file holding everything";
    EXPECT_EQ(test::sqlite_shell(file, "SELECT count(*) FROM t"), std::to_string(5 * kRows) + "\n");
}

// One row of `t(id, v)` in a transaction of its own.
void commit_row(Connection& c, int id, const std::string& text) {
    Transaction tx(c);
    auto st = c.cached("INSERT INTO t(id, v) VALUES (?1, ?2)");
    st->bind(1, std::int64_t{id});
    st->bind(2, text);
    while (st->step()) {
    }
    tx.commit();
}

// Single-row commits one after another, as a monitoring load writes: the
// checkpoint copies the log in batches and the log starts over, so it never
// grows past twice the checkpoint mark (it used to reach four times it over
// 3,000 such commits, a checkpoint beside every commit never catching up).
TEST(DatabasePool, steady_single_row_commits_keep_the_log_within_twice_the_checkpoint_mark) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    const auto wal = fs::path(file.string() + "-wal");
    auto db = Database::open(file);
    const auto page = db->with([](Connection& c) {
        c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
        auto st = c.prepare("PRAGMA page_size");
        st.step();
        return static_cast<std::uintmax_t>(st.column_int(0));
    });
    // The log's header, then a header and a page for each frame.
    const auto frames = [&] {
        const auto size = test::file_size_or_zero(wal);
        return size <= 32 ? 0 : (size - 32) / (page + 24);
    };
    constexpr int kCommits = 4000;
    const std::string text(600, 'v');
    std::uintmax_t most = 0;
    for (int i = 0; i < kCommits; ++i) {
        db->with([&](Connection& c) { commit_row(c, i, text); });
        most = std::max(most, frames());
    }
    // Every commit wrote a frame or more: the log started over several times.
    EXPECT_LE(most, static_cast<std::uintmax_t>(kCheckpointLimit) + 8);
    EXPECT_GE(most, static_cast<std::uintmax_t>(kCheckpointPages));
    EXPECT_EQ(test::sqlite_shell(file, "PRAGMA integrity_check; SELECT count(*), sum(length(v)) FROM t"),
              "ok\n" + std::to_string(kCommits) + "|" + std::to_string(kCommits * text.size()) + "\n");
}

// The times the log was started over, from its header.
std::uint32_t log_restarts(const fs::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    unsigned char b[16] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return (std::uint32_t{b[12]} << 24) | (b[13] << 16) | (b[14] << 8) | b[15];
}

// A reader on an old snapshot keeps the checkpoint from copying the whole
// log. Commits never wait for it meanwhile: each begins at once (none
// refuses inside an `Immediate` scope) while the log stays within its bound,
// and the log starts over once the reader has gone.
TEST(DatabasePool, commits_never_wait_for_a_checkpoint_a_reader_holds_back) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    const auto wal = fs::path(file.string() + "-wal");
    auto db = Database::open(file);
    db->with([](Connection& c) { c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"); });
    int next = 0;
    // A short row rewrites one page: about a frame a commit.
    const auto commit = [&](Connection& c) {
        commit_row(c, next, "v");
        ++next;
    };
    while (next < kCheckpointPages * 9 / 10) db->with(commit);
    auto reader = db->acquire();
    reader->exec("BEGIN");
    reader->exec("SELECT count(*) FROM t");
    int refused = 0;
    // Spaced wider than the checkpoint's pause, so that it runs; past the
    // mark, short of the bound.
    while (next < kCheckpointPages + (kCheckpointBound - kCheckpointPages) / 2) {
        db->with([&](Connection& c) {
            const Immediate here;
            try {
                commit(c);
            } catch (const Error&) {
                if (!Immediate::refused()) throw;
                ++refused;
            }
        });
        std::this_thread::sleep_for(kCheckpointQuiet * 3 / 2);
    }
    EXPECT_EQ(refused, 0) << "commits that would have waited for the checkpoint";
    reader->exec("COMMIT");
    const auto restarts = [&] { return log_restarts(wal); };
    const auto before = restarts();
    bool restarted = false;
    for (int i = 0; i < 2000 && !restarted; ++i) {
        db->with(commit);
        std::this_thread::sleep_for(kCheckpointQuiet * 3 / 2);
        restarted = restarts() != before;
    }
    EXPECT_TRUE(restarted) << "the log never started over after the reader left";
    EXPECT_EQ(test::sqlite_shell(file, "PRAGMA integrity_check; SELECT count(*) FROM t"),
              "ok\n" + std::to_string(next) + "\n");
}


// The times the process's threads named `name` gave up their processor.
long voluntary_switches_of(const std::string& name) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    return total;
}

// Past the mark, commits one after another leave no gap for a pass: the
// checkpoint waits out its own pause and is not woken by each of them (it
// used to be, about once a commit, each wake a system call on the commit's
// path and a thread to schedule beside the writer).
TEST(DatabasePool, commits_close_together_leave_the_waiting_checkpoint_asleep) {
    constexpr int kClose = (kCheckpointBound - kCheckpointPages) * 3 / 5;
    // The wakes over `kClose` commits past the mark; none when the test's
    // thread stood still long enough for a pass, which started the log over.
    const auto wakes = [](int attempt) -> std::optional<long> {
        test::WorkDir dir("pool-" + std::to_string(attempt));
        const auto wal = dir.path / "app.db-wal";
        auto db = Database::open(dir.path / "app.db");
        db->with([](Connection& c) { c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"); });
        int next = 0;
        // A short row rewrites one page: about a frame a commit.
        const auto commit = [&](Connection& c) { commit_row(c, next++, "v"); };
        while (next < kCheckpointPages + 20) db->with(commit);
        // The checkpoint's thread is started past the mark, perhaps not named yet.
        const long before = voluntary_switches_of("db-checkpoint");
        const auto restarts = log_restarts(wal);
        for (int i = 0; i < kClose; ++i) db->with(commit);
        const long woken = voluntary_switches_of("db-checkpoint") - before;
        EXPECT_EQ(test::sqlite_shell(dir.path / "app.db", "SELECT count(*) FROM t"), std::to_string(next) + "\n");
        if (log_restarts(wal) != restarts) return std::nullopt;
        return woken;
    };
    std::optional<long> woken;
    for (int attempt = 0; attempt < 5 && !woken; ++attempt) woken = wakes(attempt);
    ASSERT_TRUE(woken) << "a pass ran in each attempt";
    EXPECT_LT(*woken, kClose / 20) << "of " << kClose << " commits";
}

TEST(DatabasePool, a_pool_dropped_while_its_checkpoint_may_run_leaves_a_whole_file) {
    test::WorkDir dir("pool");
    const auto file = dir.path / "app.db";
    {
        auto db = Database::open(file);
        db->with([](Connection& c) {
            c.exec("CREATE TABLE t(v TEXT)");
            Transaction tx(c);
            auto st = c.prepare("INSERT INTO t VALUES (?1)");
            for (int i = 0; i < 30; ++i) {
                st.bind(1, std::string(200 * 1024, 'y'));
                while (st.step()) {
                }
                st.reset();
            }
            tx.commit();
        });
        // No close: the last handle goes at once, the checkpoint perhaps still running.
    }
    EXPECT_EQ(test::sqlite_shell(file, "PRAGMA integrity_check; SELECT count(*) FROM t"), "ok\n30\n");
}

}  // namespace
}  // namespace velmora::db
