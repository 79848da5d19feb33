// The connection pool against another process using the same file, as the
// sqlite3 shell or a backup tool would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/db/database.hpp"
#include "support/work_dir.hpp"

namespace velmora::db {
namespace database_pool_test {

namespace fs = std::filesystem;

// What the sqlite3 shell prints for `sql` against `file`.
std::string shell(const fs::path& file, const std::string& sql) {
    const std::string cmd = "sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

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
    EXPECT_EQ(shell(file, "SELECT count(*) FROM t"), "1\n");
    EXPECT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
    db->with([](Connection& c) { c.exec("INSERT INTO t VALUES (2)"); });
    EXPECT_EQ(shell(file, "SELECT group_concat(v) FROM t"), "1,2\n");
    db->close(std::chrono::milliseconds(1000));
    EXPECT_EQ(shell(file, "SELECT group_concat(v) FROM t"), "1,2\n");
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

}  // namespace
}  // namespace velmora::db
