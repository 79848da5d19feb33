// Commits through the write-ahead log, large and small: what other
// connections, other processes and the connection itself read of the file,
// across checkpoints, rollbacks and a killed process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/db/sqlite.hpp"
#include "sqlite_shell.hpp"
#include "support/work_dir.hpp"

namespace velmora::db {
namespace sqlite_log_test {

namespace fs = std::filesystem;

// 300 KiB a row: ten rows pass the gathered size several times over.
constexpr std::size_t kRowBytes = 300 * 1024;

// Distinct on every row and page, so a frame lost or written to the wrong
// place shows in the text read back.
std::string text_of(int row, std::size_t size = kRowBytes) {
    std::string t;
    t.reserve(size + 32);
    for (int i = 0; t.size() < size; ++i) t += fmt::format("{}:{};", row, i);
    t.resize(size);
    return t;
}

void insert(Connection& c, int from, int to, std::size_t size = kRowBytes) {
    auto st = c.prepare("INSERT INTO t(id, v) VALUES (?1, ?2)");
    for (int r = from; r < to; ++r) {
        st.bind(1, std::int64_t{r});
        st.bind(2, text_of(r, size));
        while (st.step()) {
        }
        st.reset();
    }
}

// Empty when the table holds exactly the rows [from, to) as written.
std::string rows_differ(Connection& c, int from, int to, std::size_t size = kRowBytes) {
    auto st = c.prepare("SELECT id, v FROM t ORDER BY id");
    int due = from;
    while (st.step()) {
        if (st.column_int(0) != due) return fmt::format("row {} where {} was due", st.column_int(0), due);
        if (st.column_text(1) != text_of(due, size)) return fmt::format("row {} differs", due);
        ++due;
    }
    return due == to ? "" : fmt::format("{} rows where {} were due", due - from, to - from);
}

std::string one_value(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    return st.step() ? std::string(st.column_text(0)) : "";
}

Connection open_with_table(const fs::path& file) {
    auto c = Connection::open(file.string());
    c.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)");
    return c;
}

// Every durability setting: with FULL the log is synced at each commit, with
// the others the frames reach the file only through the commit's index update.
class LogSync : public ::testing::TestWithParam<const char*> {
protected:
    test::WorkDir dir{"sqlite-log"};
    fs::path file = dir.path / "app.db";
};

INSTANTIATE_TEST_SUITE_P(Modes, LogSync, ::testing::Values("FULL", "NORMAL", "OFF"));

// Commits read by another connection of the process and by another process,
// across each kind of checkpoint, the log started over after RESTART and
// TRUNCATE overwriting the frames of earlier commits.
TEST_P(LogSync, each_commit_is_read_by_other_connections_and_processes_across_checkpoints) {
    auto writer = open_with_table(file);
    writer.exec(fmt::format("PRAGMA synchronous={}", GetParam()));
    // No checkpoint but the test's own.
    writer.exec("PRAGMA wal_autocheckpoint=0");
    auto reader = Connection::open(file.string());
    EXPECT_EQ(one_value(reader, "SELECT count(*) FROM t"), "0");
    int rows = 0;
    for (const char* checkpoint : {"", "PASSIVE", "RESTART", "TRUNCATE", "RESTART"}) {
        if (*checkpoint) reader.exec(fmt::format("PRAGMA wal_checkpoint({})", checkpoint));
        if (std::string(checkpoint) == "TRUNCATE") {
            EXPECT_EQ(test::file_size_or_zero(file.string() + "-wal"), 0u);
        }
        // A small commit, held whole in the buffer until it is written, then a large one.
        for (const int n : {1, 10}) {
            Transaction tx(writer);
            insert(writer, rows, rows + n);
            tx.commit();
            rows += n;
            EXPECT_EQ(rows_differ(reader, 0, rows), "") << checkpoint << " " << n;
        }
        EXPECT_EQ(test::sqlite_shell(file, "SELECT count(*), sum(length(v)) FROM t"),
                  fmt::format("{}|{}\n", rows, rows * kRowBytes))
            << checkpoint;
    }
    EXPECT_EQ(one_value(reader, "PRAGMA integrity_check"), "ok");
}

// A transaction larger than the page cache spills frames to the log before
// its commit and reads them back; pages freed and used again in it rewrite
// its frames in place. A rolled-back transaction's frames, still held, must
// never land over another connection's later commit.
TEST_P(LogSync, a_transaction_reads_and_rewrites_its_own_frames_and_a_rollback_leaves_others_whole) {
    auto writer = open_with_table(file);
    writer.exec(fmt::format("PRAGMA synchronous={}; PRAGMA cache_size=8; PRAGMA wal_autocheckpoint=0", GetParam()));
    auto other = Connection::open(file.string());
    {
        Transaction tx(writer);
        insert(writer, 0, 10);
        EXPECT_EQ(rows_differ(writer, 0, 10), "");
        writer.exec("DELETE FROM t WHERE id < 5");
        insert(writer, 10, 15);
        EXPECT_EQ(rows_differ(writer, 5, 15), "");
        tx.commit();
    }
    EXPECT_EQ(rows_differ(other, 5, 15), "");
    {
        Transaction tx(writer);
        insert(writer, 100, 110);
        // Rolled back.
    }
    EXPECT_EQ(rows_differ(writer, 5, 15), "");
    {
        Transaction tx(other);
        insert(other, 15, 25);
        tx.commit();
    }
    // Both connections, and another process, read the other's commit whole.
    EXPECT_EQ(rows_differ(writer, 5, 25), "");
    EXPECT_EQ(rows_differ(other, 5, 25), "");
    writer.exec("PRAGMA wal_checkpoint(RESTART)");
    {
        Transaction tx(writer);
        insert(writer, 25, 27);
        tx.commit();
    }
    EXPECT_EQ(rows_differ(other, 5, 27), "");
    EXPECT_EQ(test::sqlite_shell(file, "PRAGMA integrity_check; SELECT count(*), min(id), max(id) FROM t"),
              "ok\n22|5|26\n");
}

// A process killed right after its commit returned, with no close and no
// checkpoint, leaves the commit in the files for the next process.
TEST_P(LogSync, a_commit_outlives_the_process_killed_after_it) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            auto c = open_with_table(file);
            c.exec(fmt::format("PRAGMA synchronous={}; PRAGMA wal_autocheckpoint=0", GetParam()));
            for (const int n : {10, 1}) {
                Transaction tx(c);
                const int from = one_value(c, "SELECT count(*) FROM t") == "0" ? 0 : 10;
                insert(c, from, from + n);
                tx.commit();
            }
            (void)!::write(ready[1], "c", 1);
        } catch (...) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    const auto got = ::read(ready[0], &done, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "the child failed to commit";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::sqlite_shell(file, "PRAGMA integrity_check; SELECT count(*) FROM t"), "ok\n11\n");
    auto c = Connection::open(file.string());
    EXPECT_EQ(rows_differ(c, 0, 11), "");
}

}  // namespace sqlite_log_test
}  // namespace velmora::db
