/*
 * Checks how a database file gets its schema: made by the migrator from the statements the DAOs
 * declared, taken from a ready image, or upgraded step by step from an older file. A test usually
 * builds the DAOs so that their tables are declared, starts the database, and then starts the
 * DAOs. To act out another start of the program, it replaces app and factory while dir stays the
 * same. Results are read from the file through RawDb, past the DAOs and their caches, and from the
 * captured "[migrate]" log lines.
 */
#include <gmock/gmock.h>

#include "base/dao/dao_config.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/db/schema_image.hpp"
#include "db_fixture.hpp"
#include "support/db_contents.hpp"

namespace velmora::test {
namespace schema_test {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Every table of the database, in name order.
const std::vector<std::string> kTables = {
    "account_token", "ai_chat", "ai_chat_2_project", "ai_chat_item", "ai_chat_memory", "ai_chat_memory_snapshot",
    "ai_file_change", "ai_mcp_server", "ai_plan_run", "ai_plan_task", "ai_project", "ai_provide", "ai_skill",
    "cloud_sync_state", "command_allow", "command_rule", "config", "config_ftp", "config_key_pair", "config_rdp",
    "config_serial", "config_snmp", "config_ssh", "config_telnet", "device", "group", "group_2_device",
    "job_device", "job_device_2_indicator", "job_discover", "job_discover_item", "job_indicator",
    "job_indicator_alert", "known_host", "port_forward", "session_record", "snippet"};

// Building the DAOs and starting them are separate helpers, because building declares the tables
// and the migrator has to run between the two to create them.
class SchemaTest : public DbTest {
protected:
    // Builds every DAO component, as the wiring does before anything starts.
    void make_all_daos() { db::make_daos(app); }
    // Builds and starts every DAO component, as phase 30 does.
    void start_all_daos() {
        // Tests often call make_all_daos() themselves beforehand, so building the DAOs a second
        // time on the same registry has to be harmless.
        make_all_daos();
        // DAOs are picked by the ending of their type name; a component named otherwise is not
        // started here.
        for (auto& e : bootstrap_entries())
            if (std::string_view(e.type_name).ends_with("Dao")) run(e.factory(app)->start());
    }
    std::vector<std::string> tables() {
        RawDb raw(file);
        // Sorted by name because ElementsAreArray compares position by position; a new table has
        // to go into kTables at its sorted place.
        return raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    }
    // The version of the newest upgrade step, which a migrated file is marked with.
    static int current_version() { return DataMigrator::steps().back().version; }
    // SQLite keeps this number in the file header and leaves its meaning to the program. It reads
    // 0 until something sets it.
    int user_version() {
        RawDb raw(file);
        return std::stoi(raw.one("PRAGMA user_version"));
    }
    // Keeps the order of the lines but drops those of other components, so tests can compare the
    // migrator's output exactly.
    std::vector<std::string> migrate_lines(const LogCapture& log) {
        std::vector<std::string> out;
        for (auto& l : log.lines())
            if (l.starts_with("[migrate]")) out.push_back(l);
        return out;
    }
};

TEST_F(SchemaTest, new_database_gets_every_table_and_the_current_version) {
    LogCapture log;
    make_all_daos();
    // The DAOs are built but not yet started, so the tables checked next cannot come from a DAO's
    // start.
    start_database();
    EXPECT_THAT(tables(), ElementsAreArray(kTables)) << "the migrator creates the tables the DAOs declared";
    EXPECT_EQ(kTables.size(), 37u);
    EXPECT_EQ(user_version(), current_version());
    start_all_daos();
    EXPECT_THAT(tables(), ElementsAreArray(kTables));
    EXPECT_THAT(migrate_lines(log),
                ElementsAreArray({std::string("[migrate] 新库, 建表直接按当前实体定义走, 标记版本 " + std::to_string(current_version()))}));
    // The defaults of the upgrade steps are kept in a new table.
    RawDb raw(file);
    EXPECT_EQ(raw.one("SELECT dflt_value FROM pragma_table_info('config') WHERE name = 'open_here_enabled'"), "1");
    EXPECT_EQ(raw.one("SELECT dflt_value FROM pragma_table_info('config') WHERE name = 'job_heartbeat_at'"), "0");
    // The column name is quoted because NOTNULL is a keyword in SQLite. The value 0 means that the
    // column accepts NULL.
    EXPECT_EQ(raw.one("SELECT \"notnull\" FROM pragma_table_info('device') WHERE name = 'profile'"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('port_forward')"), "9") << "status is never stored";
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('ai_provide')"), "7") << "account-list fields are never stored";
    EXPECT_EQ(raw.one("SELECT dflt_value FROM pragma_table_info('ai_provide') WHERE name = 'vision'"), "0");
    // The three chat_id indexes and the alert history's reading orders, and no other index.
    EXPECT_THAT(raw.column("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                           "'sqlite_autoindex%' ORDER BY name"),
                ElementsAreArray({std::string("idx_ai_chat_item_chat_id ai_chat_item"),
                                  std::string("idx_ai_chat_memory_snapshot_chat_id ai_chat_memory_snapshot"),
                                  std::string("idx_ai_file_change_chat_id ai_file_change"),
                                  std::string("idx_job_indicator_alert_alert_at job_indicator_alert"),
                                  std::string("idx_job_indicator_alert_pair job_indicator_alert"),
                                  std::string("idx_job_indicator_alert_status job_indicator_alert")}));
    // The list above shows just an index's name and table, so the column it covers is checked
    // separately here.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_index_info('idx_ai_file_change_chat_id') WHERE name = 'chat_id'"), "1");
}

// The new schema is committed without syncs; the connection that made it goes
// back to the pool syncing at checkpoints, whether the schema was made or failed.
TEST_F(SchemaTest, connection_that_made_the_schema_goes_back_syncing_at_checkpoints) {
    auto synchronous = [&] {
        return factory->conn()->with([](db::Connection& c) {
            auto st = c.prepare("PRAGMA synchronous");
            return st.step() ? std::string(st.column_text(0)) : std::string();
        });
    };
    // The failing round comes first: it leaves the file without tables, so the second round still
    // has a schema to make. In the other order the tables would already be there.
    for (bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "failed schema" : "schema made");
        // A new registry and factory for each round keep the faulty statement declared in the
        // first out of the second.
        app = AppRegistry{};
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        make_all_daos();
        // CHECK without an expression is a syntax error, so SQLite rejects this statement when the
        // schema is made.
        if (broken) factory->declare_schema("CREATE TABLE IF NOT EXISTS \"zz_broken\" (\"id\" varchar PRIMARY KEY, CHECK)");
        run(factory->start());
        auto failure = error_of(app.require<DataMigrator>()->start());
        EXPECT_EQ(failure != "no error", broken) << failure;
        EXPECT_EQ(synchronous(), "1");
    }
    EXPECT_THAT(tables(), ElementsAreArray(kTables));
}

// Whether the DAOs were built before the migrator ran (so that it made their
// tables) or after, and whether the file had rows already: either way every
// table exists and each cache holds what its table holds.
TEST_F(SchemaTest, daos_start_on_the_tables_whoever_made_them) {
    struct Case {
        const char* name;
        bool rows_before;   // a first run left a device row in the file
        bool daos_first;    // the DAOs were built before the migrator ran
    };
    for (auto c : {Case{"new file, DAOs first", false, true}, Case{"new file, DAOs after", false, false},
                   Case{"file with rows, DAOs first", true, true}, Case{"file with rows, DAOs after", true, false}}) {
        SCOPED_TRACE(c.name);
        remove_data();
        dir = fresh_dir();
        // The path has to be worked out again whenever dir changes, or the raw checks below would
        // look at the previous case's file.
        file = DataConnFactory::db_file(dir);
        if (c.rows_before) {
            factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
            app.add(factory);
            make_all_daos();
            start_database();
            start_all_daos();
            // With no column list, the values have to match the device table's seven columns in
            // number and order.
            RawDb(file).exec("INSERT INTO \"device\" VALUES ('d1', 'core', '10.0.0.1', 1, 1, NULL, 1)");
            // Emptying the registry makes the next start build new DAOs, whose caches have to be
            // filled from the file and not carried over from the first run.
            app = AppRegistry{};
        }
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        if (c.daos_first) make_all_daos();
        start_database();
        start_all_daos();
        EXPECT_THAT(tables(), ElementsAreArray(kTables));
        auto devices = dao<DeviceDao>();
        EXPECT_EQ(run(devices->find_by_id("d1")).has_value(), c.rows_before);
        entity::device::Model row;
        row.id = "d2";
        row.name = "edge";
        row.host = "10.0.0.2";
        run(devices->insert(row));
        // The cache and the table are counted separately, here and on the next line. With the
        // earlier row d1 both must give 2, without it 1, so a row that reached just one of them is
        // noticed.
        EXPECT_EQ(run(devices->find_all()).size(), c.rows_before ? 2u : 1u);
        EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM \"device\""), c.rows_before ? "2" : "1");
        EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_job_indicator_alert_pair'"), "1");
    }
}

TEST_F(SchemaTest, second_start_changes_nothing) {
    start_database();
    start_all_daos();
    RawDb(file).exec("INSERT INTO \"group\" VALUES ('g1', 'core')");
    // Capturing begins after the first start, whose lines would otherwise make the check for an
    // empty log fail.
    LogCapture log;
    app = AppRegistry{};
    factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
    app.add(factory);
    start_database();
    start_all_daos();
    EXPECT_TRUE(migrate_lines(log).empty());
    EXPECT_EQ(user_version(), current_version());
    EXPECT_THAT(tables(), ElementsAreArray(kTables));
}

TEST_F(SchemaTest, new_schema_is_created_whole_or_not_at_all) {
    make_all_daos();
    factory->declare_schema("CREATE TABLE IF NOT EXISTS \"zz_broken\" (\"id\" varchar PRIMARY KEY, CHECK)");
    // The two starts are called one by one so that the migrator's error can be caught and
    // compared.
    run(factory->start());
    EXPECT_THAT(error_of(app.require<DataMigrator>()->start()),
                HasSubstr("failed to create the schema: CREATE TABLE IF NOT EXISTS \"zz_broken\""));
    // The valid tables declared along with the faulty one must be gone too, which shows that the
    // statements are committed together.
    EXPECT_TRUE(tables().empty()) << "no table of the failed schema is left";
    // The version stays 0 and there are no tables, so the next start can treat the file as new.
    EXPECT_EQ(user_version(), 0);

    // The next start, without the faulty table, makes the whole schema.
    app = AppRegistry{};
    factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
    app.add(factory);
    make_all_daos();
    start_database();
    EXPECT_THAT(tables(), ElementsAreArray(kTables));
    EXPECT_EQ(user_version(), current_version());
}

// The order the schema is made in does not depend on the order the DAOs were
// made in: the image the build makes from the DAOs alone is page for page
// what the migrator makes in the program, where services make them first.
TEST_F(SchemaTest, schema_order_is_that_of_the_statements_not_of_the_daos) {
    make_all_daos();
    auto forward = factory->schema();
    AppRegistry other;
    auto reversed = std::make_shared<DataConnFactory>([d = dir] { return d; });
    other.add(reversed);
    auto& entries = installer_entries();
    // Builds the DAOs from the last entry to the first in a registry with its own factory, so the
    // two lists of statements are collected independently and in different orders.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (std::string_view(it->type_name).ends_with("Dao")) other.require_raw(it->type, it->type_name);
    EXPECT_EQ(reversed->schema(), forward);
    // Finds the first statement that does not create a table; from there to the end only indexes
    // may follow. A table declared after an index would fail the check.
    auto first_index = std::find_if(forward.begin(), forward.end(),
                                    [](const std::string& s) { return !s.starts_with("CREATE TABLE"); });
    EXPECT_TRUE(std::all_of(first_index, forward.end(), [](const std::string& s) { return s.starts_with("CREATE INDEX"); }))
        << "every table is made before the indexes on it";
}

// A new data directory gets the image in place of the migrator's run only when
// the image holds the schema declared and there is no file yet; either way the
// database is the one the migrator makes, and its DAOs start on it alike.
TEST_F(SchemaTest, image_gives_the_database_the_migrator_makes) {
    make_all_daos();
    LogCapture log;
    start_database();
    start_all_daos();
    // The reference for the loop below: the contents and log lines of a database that was made
    // without an image.
    const auto made_by_migrator = db_contents(file, true);
    const auto migrator_lines = migrate_lines(log);
    ASSERT_EQ(migrator_lines.size(), 1u);

    auto full = factory->schema();
    // Leaving out one statement is enough to make this a different schema, so its image has to be
    // refused.
    auto fewer = std::vector<std::string>(full.begin(), full.end() - 1);
    // Both images have to outlive the loop, since the cases hold plain pointers into them.
    db::MadeSchemaImage image(full, dir / "scratch-full");
    db::MadeSchemaImage other_image(fewer, dir / "scratch-fewer");
    EXPECT_EQ(image.image().schema, db::SchemaImage::joined(full));

    struct Case {
        const char* name;
        const db::SchemaImage* image;
        bool file_there;   // a first start made the file, with a row
        bool used;
    };
    for (auto c : {Case{"image of the schema", &image.image(), false, true},
                   Case{"image of another schema", &other_image.image(), false, false},
                   Case{"file already there", &image.image(), true, false}}) {
        SCOPED_TRACE(c.name);
        remove_data();
        dir = fresh_dir();
        file = DataConnFactory::db_file(dir);
        // The first start leaves a file with one group row in it. If the image were then put over
        // that file, the row would be lost, which the count of groups below would show.
        if (c.file_there) {
            factory = std::make_shared<DataConnFactory>([d = dir] { return d; }, c.image);
            app.add(factory);
            make_all_daos();
            start_database();
            RawDb(file).exec("INSERT INTO \"group\" VALUES ('g1', 'core')");
            app = AppRegistry{};
        }
        // Created after the preparatory start, so it holds just the lines of the start under test.
        LogCapture lines;
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; }, c.image);
        app.add(factory);
        make_all_daos();
        start_database();
        EXPECT_EQ(factory->made_from_image(factory->schema()), c.used);
        // Asked before the DAOs start. It holds for a new file whether the image or the migrator
        // made it, so it depends on the file being new and not on the image being used.
        EXPECT_EQ(dao<DeviceDao>()->made_empty(), !c.file_there) << "a new file's DAOs read nothing";
        start_all_daos();
        EXPECT_EQ(run(dao<GroupDao>()->find_all()).size(), c.file_there ? 1u : 0u);
        // The remaining checks compare with an empty database and insert the first device, so they
        // do not apply to the file that already has a row.
        if (c.file_there) continue;
        // Contents and log must match the migrator's run both when the image is used and when it
        // is refused, so the way taken cannot be told from the result.
        EXPECT_EQ(db_contents(file, true), made_by_migrator);
        EXPECT_EQ(migrate_lines(lines), migrator_lines);
        // Exactly owner read and write, 0600: any further permission bit fails the comparison.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
        // And it takes writes as any database does.
        entity::device::Model row;
        row.id = "d1";
        row.name = "edge";
        row.host = "10.0.0.2";
        run(dao<DeviceDao>()->insert(row));
        EXPECT_EQ(RawDb(file).one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM \"device\""), "1");
    }
}

// The version in from has to be the one the fixture file is marked with, as the expected log lines
// are worked out from it.
struct MigrationCase {
    const char* fixture;
    int from;
};

class MigrationTest : public SchemaTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrationTest, older_database_is_migrated_step_by_step) {
    auto param = GetParam();
    seed(param.fixture);
    LogCapture log;
    make_all_daos();
    start_database();
    std::vector<std::string> expected = {"[migrate] 旧库版本 " + std::to_string(param.from) + ", 目标版本 " + std::to_string(current_version())};
    // One line for each version after the file's own: from 7 the first is for 8 and the last for
    // the current version.
    for (int v = param.from + 1; v <= current_version(); ++v) expected.push_back("[migrate] 已升到版本 " + std::to_string(v));
    EXPECT_THAT(migrate_lines(log), ElementsAreArray(expected));
    EXPECT_EQ(user_version(), current_version());

    // The upgraded settings row reads through its DAO with the steps' defaults.
    auto dao = started<ConfigDao>();
    auto row = run(dao->find_by_id("000000"));
    ASSERT_TRUE(row);
    auto cfg = row->get();
    EXPECT_EQ(cfg.local_shell_id, "zsh");
    EXPECT_EQ(cfg.redis_password, "plain-old-password") << "a secret stored in clear reads unchanged";
    EXPECT_TRUE(cfg.open_here_enabled);
    EXPECT_TRUE(cfg.assist_use_cloud);
    EXPECT_FALSE(cfg.index_include_tests);
    EXPECT_EQ(cfg.shell_cpu_percent, 0);
    EXPECT_FALSE(cfg.index_dirs);
    RawDb raw(file);
    // The upgraded table must end up with exactly this many columns, so a new step that adds one
    // to config changes the number.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('config')"), "52");
    EXPECT_EQ(cfg.job_alert_retention_days, 90);
    EXPECT_EQ(cfg.job_alert_retention_rows, 100000);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('ai_provide') WHERE name = 'vision'"), "1");
    EXPECT_THAT(tables(), ElementsAreArray(kTables)) << "tables added since the file was made are created";
}

// The first fixture is marked 0, as a new file is, but already has tables. It must be upgraded as
// an old database and not taken for a new one.
INSTANTIATE_TEST_SUITE_P(Fixtures, MigrationTest,
                         ::testing::Values(MigrationCase{"v0_no_migrator.sql", 0}, MigrationCase{"v7.sql", 7}));

TEST_F(SchemaTest, column_already_present_is_stamped_without_running_its_step) {
    seed("v0_no_migrator.sql");
    start_database();
    RawDb raw(file);
    // The fixture already has this column, and adding it again would fail in SQLite as a
    // duplicate. The old value is still there, so the step was passed over and the column was not
    // made anew.
    EXPECT_EQ(raw.one("SELECT job_heartbeat_at FROM config"), "1700000000000");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('config') WHERE name = 'job_heartbeat_at'"), "1");
}

// A server row kept from before counts as the assistant's until the user saves it.
TEST_F(SchemaTest, an_older_server_row_gets_no_users_save) {
    seed("v23_mcp_rows.sql");
    start_database();
    // The count is 1 only if the old row was kept, the column exists and the upgrade left it NULL.
    EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM ai_mcp_server WHERE id = 'm1' AND user_saved_at IS NULL"), "1");
    EXPECT_EQ(user_version(), current_version());
}

TEST_F(SchemaTest, newer_or_current_version_is_left_alone) {
    seed("v7.sql");
    // The number has to be no lower than the newest step's version. Once the steps go past 30,
    // this file would count as old and be migrated.
    RawDb(file).exec("PRAGMA user_version = 30");
    LogCapture log;
    start_database();
    EXPECT_TRUE(migrate_lines(log).empty());
    EXPECT_EQ(user_version(), 30);
}

TEST_F(SchemaTest, failed_migration_is_fatal_and_leaves_the_file_readable) {
    // The file is at version 14 and has no config table, so the step to 15, which alters that
    // table, cannot succeed.
    seed("v14_without_config.sql");
    run(factory->start());
    auto migrator = app.require<DataMigrator>();
    // The second attempt must fail with the same message, which shows that the first left neither
    // a higher version nor a half-done step behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            run(migrator->start());
            // Reached only when start() did not throw; FAIL also leaves the test at once.
            FAIL() << "migration should have failed";
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "database migration failed, refusing to start with an incomplete schema: "
                      "migration to version 15 failed: ALTER TABLE config ADD COLUMN audit_policy text: "
                      "no such table: config");
        }
        EXPECT_EQ(user_version(), 14) << "the next start resumes at the failed step";
        RawDb raw(file);
        EXPECT_EQ(raw.one("SELECT name FROM device WHERE id = 'd1'"), "web-1");
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    }
}

TEST_F(SchemaTest, connection_before_start_is_fatal) {
    try {
        factory->conn();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "database not initialized, call start() first");
    }
}

TEST_F(SchemaTest, unopenable_data_directory_fails_the_start) {
    // A plain file stands where a directory is needed, so nothing can be created below it. This
    // does not depend on permissions, which an administrator account could bypass.
    auto blocker = dir / "not-a-dir";
    std::ofstream(blocker) << "x";
    auto bad = std::make_shared<DataConnFactory>([blocker] { return blocker / "sub"; });
    // Fatal, with the file and the reason: nothing works without it.
    try {
        run(bad->start());
        FAIL();
    } catch (const FatalError& e) {
        const std::string text = e.what();
        // Compares the beginning of the message only; the text of the reason after it is left
        // open.
        EXPECT_TRUE(text.starts_with("the database " + (blocker / "sub" / "app.db").string() +
                                     " cannot be opened (connect database: "))
            << text;
    }
}

TEST(AddColumn, reads_table_and_column_of_the_statement) {
    // The expected values show the limits of the parser: keywords have to be in upper case, and
    // another kind of ALTER or an absent column name gives no result instead of a partial one.
    struct Case {
        std::string_view sql;
        std::optional<std::pair<std::string_view, std::string_view>> want;
    } cases[] = {
        {"ALTER TABLE config ADD COLUMN job_heartbeat_at bigint NOT NULL DEFAULT 0", std::pair{"config", "job_heartbeat_at"}},
        {"ALTER TABLE ai_provide ADD COLUMN vision boolean", std::pair{"ai_provide", "vision"}},
        {"alter table config add column x int", std::nullopt},
        {"ALTER TABLE config RENAME TO c2", std::nullopt},
        {"ALTER TABLE config ADD COLUMN ", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(DataMigrator::add_column(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace velmora::test
