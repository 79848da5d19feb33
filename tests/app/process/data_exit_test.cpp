// What the real program leaves in its data directory when it exits cleanly.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/db/data_migrator.hpp"
#include "base/db/schema_image.hpp"
#include "base/db/sqlite.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/db_contents.hpp"

namespace velmora::test {
namespace data_exit_test {

using nlohmann::json;
using boost::beast::http::verb;

// The names in table `snippet` of the database file `file`, opened alone.
std::vector<std::string> snippet_names(const fs::path& file) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM snippet ORDER BY name", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        } else {
            out.push_back(std::string("error: ") + sqlite3_errmsg(db));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

TEST_F(ProcessTest, after_a_clean_exit_app_db_alone_holds_every_row) {
    for (int sig : {SIGTERM, SIGINT}) {
        fs::remove_all(data);
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
            << log();
        const std::string name = "kept-" + std::to_string(sig);
        json row = {{"id", ""}, {"name", name}, {"command", "uptime"}, {"sort", 1}, {"remark", ""}, {"updated_at", 0}};
        auto answer = http_call(verb::post, "/snippet/insert", row.dump());
        ASSERT_EQ(json::parse(answer.body)["code"], 200) << answer.body;

        p.signal(sig);
        ASSERT_EQ(p.wait(5s), 0) << p.output();
        // The log was folded into the main file and removed with the last connection.
        EXPECT_FALSE(fs::exists(fs::path(data / "app.db").string() + "-wal"));
        auto alone = root / ("alone-" + std::to_string(sig));
        fs::create_directories(alone);
        fs::copy_file(data / "app.db", alone / "app.db");
        EXPECT_EQ(snippet_names(alone / "app.db"), std::vector<std::string>{name});
    }
}

// The program makes a new data directory's database in one piece from what the
// build made ahead: it is the file the migrator makes of the schema the DAOs
// declare, entry for entry and page for page.
TEST_F(ProcessTest, new_data_directory_gets_the_database_the_migrator_makes) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(5s), 0) << p.output();
    EXPECT_FALSE(fs::exists(fs::path(data / "app.db").string() + ".new"));

    auto migrated = root / "migrated";
    fs::create_directories(migrated);
    {
        auto conn = db::Connection::open((migrated / "app.db").string());
        DataMigrator::run_migrations(conn, DataMigrator::steps(), db::declared_schema());
    }
    EXPECT_EQ(db_contents(data / "app.db", false), db_contents(migrated / "app.db", false));
}

TEST_F(ProcessTest, request_values_cannot_forge_log_lines) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
        << log();
    // The id is logged by the delete; its line break stays inside the line.
    EXPECT_EQ(http_call(verb::delete_, "/device/delete/gone%0a%5B2026-01-01%5D%20forged").status, 200u);
    EXPECT_EQ(http_call(verb::delete_, "/device/delete/%ff%fe").status, 400u);
    ASSERT_TRUE(eventually([&] { return log().find("gone\\n[2026-01-01] forged") != std::string::npos; })) << log();
    EXPECT_EQ(log().find("\n[2026-01-01] forged"), std::string::npos) << log();
    EXPECT_EQ(log().find("\xff\xfe"), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s), 0);
}

}  // namespace
}  // namespace velmora::test
