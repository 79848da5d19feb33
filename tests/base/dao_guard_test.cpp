// Bad rows, refused statements and a database that will not take a write:
// each gives a clear error and loses nothing already stored. Also the DAOs'
// own look-ups and the recovery-phrase check against stored secrets, and
// writes asked for by a thread that holds a lock of the cache they change.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>

#include <boost/asio/post.hpp>

#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_command_rule.hpp"
#include "base/dao/dao_config_serial.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "base/dao/dao_snippet.hpp"
#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/entity/term_base.hpp"
#include "db_fixture.hpp"

namespace velmora::test {
namespace dao_guard_test {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// An empty id leaves it to the insert to give the row one of its own, which the batches below rely
// on.
entity::device::Model device(std::string id, std::string name = "web") {
    entity::device::Model d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.host = "10.0.0.1";
    d.type = 1;
    return d;
}

// Each test begins with a started database; the DAOs are started by the tests, since several of
// them check how that start fails.
class DaoGuard : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
    }
    // Counts over a connection of its own, so it sees what was committed to the file and not what
    // a DAO's cache holds.
    std::string count(std::string_view table) { return RawDb(file).one("SELECT COUNT(*) FROM " + db::quote_ident(table)); }
};

TEST_F(DaoGuard, batch_over_the_bound_value_limit_stores_nothing) {
    auto dao = started<DeviceDao>();
    run(dao->insert(device("kept")));
    constexpr std::size_t columns = 7;
    // The division rounds down, so one more row crosses the limit: 4681 rows of 7 columns need
    // 32767 values.
    constexpr std::size_t fits = db::kMaxVariables / columns;  // 4680 rows, 32760 values

    std::vector<entity::device::Model> too_many(fits + 1, device(""));
    EXPECT_THAT(error_of(dao->insert_batch(too_many)), HasSubstr("too many SQL variables"));
    // Only the row from before is left, in the table and in the cache: the refused batch was not
    // stored in part.
    EXPECT_EQ(count("device"), "1");
    EXPECT_EQ(dao->cache_map().size(), 1u);

    std::vector<entity::device::Model> at_limit(fits, device(""));
    EXPECT_EQ(run(dao->insert_batch(at_limit)).size(), fits);
    EXPECT_EQ(count("device"), std::to_string(fits + 1));
}

TEST_F(DaoGuard, row_with_empty_id_fails_the_load_and_stays_stored) {
    {
        auto dao = started<DeviceDao>();
        run(dao->insert(device("d1")));
    }
    // Written past the DAO, which would have given the row an id.
    RawDb(file).exec("INSERT INTO device VALUES ('', 'ghost', 'h', 1, 0, NULL, 0)");
    // A new registry makes a new DAO with nothing cached, as after a restart, while the factory
    // keeps the same database.
    app = AppRegistry{};
    app.add(factory);
    auto devices = dao<DeviceDao>();
    EXPECT_THAT(error_of(devices->start()), HasSubstr("load got model with empty id"));
    EXPECT_EQ(count("device"), "2");
    // The rows are the table's own: once the bad row is mended, the load succeeds.
    RawDb(file).exec("UPDATE device SET id = 'd2' WHERE id = ''");
    // The same DAO is started again, so a failed start must not leave it unusable.
    run(devices->start());
    EXPECT_EQ(devices->cache_map().size(), 2u);
}

TEST_F(DaoGuard, undecodable_row_fails_the_load_with_table_and_column) {
    auto dao = started<DeviceDao>();
    run(dao->insert(device("d1")));
    // SQLite stores 300 without complaint, but the model's field is a signed 8-bit number that
    // ends at 127. The error has to name the table and column so that the row can be found.
    RawDb(file).exec("UPDATE device SET type = 300 WHERE id = 'd1'");
    EXPECT_THAT(error_of(dao->load()),
                HasSubstr("error occurred while decoding column \"type\" of table \"device\": 300 out of range for i8"));
    EXPECT_EQ(count("device"), "1");
}

// A table of several parts' rows is read in parts on threads of their own:
// the cache gets every row whatever the rowids, and a bad row in any part
// fails the load whole and leaves the cache as it was.
TEST_F(DaoGuard, large_table_loads_every_row_in_parts_and_fails_whole_on_a_bad_one) {
    started<DeviceDao>();
    // 500 rows more than kLoadParts parts of kLoadPartRows rows hold.
    const auto last = std::to_string(kLoadParts * kLoadPartRows + 500);
    // One recursive statement makes the rows 1 to last, so rowid, id and name all follow the same
    // number. It goes past the DAO, whose cache knows nothing of them until a fresh one loads the
    // table.
    RawDb(file).exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
                     ") INSERT INTO device SELECT 'd' || i, 'name' || i, 'h', 1, 0, NULL, i FROM n");
    // Table and cache are both turned into sorted "id=name" lines, because neither promises an
    // order.
    auto stored = [&] {
        auto out = RawDb(file).column("SELECT id || '=' || name FROM device");
        std::sort(out.begin(), out.end());
        return out;
    };
    auto cached = [](DeviceDao& dao) {
        std::vector<std::string> out;
        dao.cache_map().for_each([&](const std::string& id, const DeviceDao::Row& row) {
            out.push_back(id + "=" + row.get().name);
        });
        std::sort(out.begin(), out.end());
        return out;
    };
    auto fresh = [&] {
        app = AppRegistry{};
        app.add(factory);
        return started<DeviceDao>();
    };
    const std::string columns = "INSERT INTO device (rowid, id, name, host, type, os_type, profile, updated_at) VALUES ";
    struct Case {
        const char* what;
        std::string change;
    };
    const std::vector<Case> cases = {
        {"rowids 1 to the last", ""},
        {"gaps inside a part and at both ends", "DELETE FROM device WHERE rowid BETWEEN 3000 AND 4000 OR rowid IN (1, " + last + ")"},
        {"a rowid far past the others", columns + "(9000000000000000000, 'far', 'far', 'h', 1, 0, NULL, 0)"},
        {"a negative rowid", columns + "(-5, 'low', 'low', 'h', 1, 0, NULL, 0)"},
    };
    // The changes add up: the last case still has the gaps and the far rowid of the cases before
    // it. The loop after this one needs the rows -5 and 9000000000000000000 that are added here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.change.empty()) RawDb(file).exec(c.change);
        auto dao = fresh();
        EXPECT_EQ(cached(*dao), stored());
    }

    auto dao = fresh();
    // The size before the failing loads; a load that filled the cache part by part would change
    // it.
    const auto held = dao->cache_map().size();
    // The first row after the deleted rowid 1, the lowest rowid and the highest, so that the bad
    // row sits in different places of the range.
    for (const char* bad : {"2", "-5", "9000000000000000000"}) {
        SCOPED_TRACE(bad);
        RawDb(file).exec(std::string("UPDATE device SET type = 300 WHERE rowid = ") + bad);
        EXPECT_THAT(error_of(dao->load()), HasSubstr("300 out of range for i8"));
        EXPECT_EQ(dao->cache_map().size(), held);
        // Mended before the next round, so each load meets exactly one bad row.
        RawDb(file).exec(std::string("UPDATE device SET type = 1 WHERE rowid = ") + bad);
    }
}

TEST_F(DaoGuard, secret_that_no_longer_decrypts_stops_start_up_and_keeps_the_row) {
    {
        auto dao = started<ConfigSshDao>();
        auto row = entity::config_ssh::make_default();
        row.id = "s1";
        row.passphrase = "secret";
        run(dao->insert(row));
    }
    // The encrypted text as stored, kept to show that the failed starts below do not rewrite it.
    std::string stored = RawDb(file).one("SELECT passphrase FROM config_ssh");
    // Another master key (32 bytes of 0x01).
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="));
    // The running DAO already holds the opened secret; only a new one has to decrypt the row
    // again.
    app = AppRegistry{};
    app.add(factory);
    EXPECT_THAT(error_of(dao<ConfigSshDao>()->start()),
                HasSubstr("fatal: field decryption failed, the master key in the system credential store may be lost"));
    // The failure is also remembered outside the DAO, for code that asks later whether the key
    // works.
    EXPECT_TRUE(crypto_util::key_broken());
    EXPECT_EQ(RawDb(file).one("SELECT passphrase FROM config_ssh"), stored);

    // No key at all: none is made, since it could never open the stored secret.
    auto empty = std::make_shared<MemoryKeyStore>();
    crypto_util::set_key_store(empty);
    app = AppRegistry{};
    app.add(factory);
    EXPECT_THAT(error_of(dao<ConfigSshDao>()->start()),
                HasSubstr("fatal: failed to read master key: in-memory key store is missing while the database holds "
                          "encrypted values"));
    // The store is still empty, so the failed start did not write a new key into it.
    EXPECT_EQ(empty->read(), std::nullopt);
    EXPECT_EQ(RawDb(file).one("SELECT passphrase FROM config_ssh"), stored);
}

TEST_F(DaoGuard, locked_database_refuses_the_write_after_the_busy_time) {
    auto dao = started<DeviceDao>();
    run(dao->insert(device("d1", "before")));
    RawDb holder(file);
    // A second connection takes the whole file, so the DAO's writes wait for the busy time and
    // then fail.
    holder.exec("BEGIN EXCLUSIVE");
    auto changed = device("d1", "after");
    EXPECT_THAT(error_of(dao->update(changed)), HasSubstr("database is locked"));
    EXPECT_THAT(error_of(dao->insert(device("d2"))), HasSubstr("database is locked"));
    holder.exec("ROLLBACK");
    // The cache must change only after the database took the write; otherwise it would show
    // "after" while the file still says "before".
    EXPECT_EQ(run(dao->find_by_id("d1"))->get().name, "before");
    EXPECT_FALSE(run(dao->find_by_id("d2")));
    EXPECT_EQ(RawDb(file).one("SELECT name FROM device"), "before");
}

TEST_F(DaoGuard, full_disk_refuses_the_write_and_keeps_earlier_rows) {
    auto dao = started<SnippetDao>();
    entity::snippet::Model s;
    s.id = "first";
    s.name = "n";
    s.command = "ls";
    run(dao->insert(s));
    // The DAOs run one at a time here, so they reuse the one pooled connection.
    factory->conn()->with([](db::Connection& c) {
        auto st = c.prepare("PRAGMA page_count");
        st.step();
        // Sets the limit to the pages already in use, so the file cannot grow. SQLite keeps this
        // limit per connection and not in the file, so it has to be set on the connection the DAO
        // will write with.
        c.exec("PRAGMA max_page_count = " + std::to_string(st.column_int(0)));
    });
    std::vector<entity::snippet::Model> big(50, s);
    for (auto& b : big) {
        // The copies all carry the id "first"; cleared, each gets a new one and the insert fails
        // for lack of room and not for a duplicate key. 50 commands of 8000 characters need 400000
        // bytes.
        b.id.clear();
        b.command = std::string(8000, 'x');
    }
    EXPECT_THAT(error_of(dao->insert_batch(big)), HasSubstr("database or disk is full"));
    auto huge = s;
    huge.command = std::string(200000, 'y');
    // Updating a row needs room too, and the old command must survive the failure.
    EXPECT_THAT(error_of(dao->update(huge)), HasSubstr("database or disk is full"));
    EXPECT_EQ(count("snippet"), "1");
    EXPECT_EQ(run(dao->find_by_id("first"))->get().command, "ls");
    EXPECT_EQ(dao->cache_map().size(), 1u);
    EXPECT_EQ(RawDb(file).one("PRAGMA integrity_check"), "ok");
}

TEST_F(DaoGuard, device_look_ups_of_the_configuration_daos) {
    auto dao = started<ConfigSshDao>();
    auto row = [&](std::string id, std::string device_id) {
        auto r = entity::config_ssh::make_default();
        r.id = std::move(id);
        r.device_id = std::move(device_id);
        return r;
    };
    EXPECT_FALSE(dao->get_by_device_id("d1")) << "nothing before rows exist";
    // The ids cover the edge cases of the look-ups: two that differ only in case, an empty one and
    // one shared by two rows.
    run(dao->insert_batch({row("a", "d1"), row("b", "D1"), row("c", ""), row("e", "dup"), row("f", "dup")}));
    EXPECT_EQ(dao->get_by_device_id("d1")->get().id, "a");
    EXPECT_EQ(dao->get_by_device_id("D1")->get().id, "b");
    EXPECT_FALSE(dao->get_by_device_id("nobody"));
    // An empty device id is looked up like any other value here, while the map below leaves such
    // rows out.
    EXPECT_EQ(dao->get_by_device_id("")->get().id, "c");
    auto dup = dao->get_by_device_id("dup")->get().id;
    // Two rows claim the device and neither is preferred, so the test accepts both.
    EXPECT_TRUE(dup == "e" || dup == "f");

    auto map = dao->get_device_id_map();
    // Five rows give three keys, d1, D1 and dup: the row without a device is skipped and the two
    // rows of dup share an entry.
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.contains(""));
    EXPECT_TRUE(map.at("d1").same(*dao->get_by_device_id("d1"))) << "handles are the cached rows";
    EXPECT_TRUE(map.contains("dup"));

    auto forwards = started<PortForwardDao>();
    auto fwd = [](std::string id, std::string device_id) {
        entity::port_forward::Model f;
        f.id = std::move(id);
        f.device_id = std::move(device_id);
        return f;
    };
    // A device may have several forwards, so this look-up returns a list. Its order is not fixed,
    // which is why the ids are compared unordered.
    run(forwards->insert_batch({fwd("p1", "d1"), fwd("p2", "d1"), fwd("p3", "d1"), fwd("p4", "d2")}));
    std::vector<std::string> ids;
    for (auto& h : forwards->get_by_device_id("d1")) ids.push_back(h.get().id);
    EXPECT_THAT(ids, UnorderedElementsAre("p1", "p2", "p3"));
    EXPECT_TRUE(forwards->get_by_device_id("D1").empty());

    auto serial = started<ConfigSerialDao>();
    entity::config_serial::Model port;
    port.id = "s1";
    port.port_name = "/dev/ttyUSB0";
    run(serial->insert(port));
    EXPECT_EQ(serial->get_by_port_name("/dev/ttyUSB0")->get().id, "s1");
    // Port names are compared exactly, as device ids are.
    EXPECT_FALSE(serial->get_by_port_name("/dev/ttyusb0"));
}

TEST_F(DaoGuard, command_rule_and_allow_look_ups) {
    auto rules = started<CommandRuleDao>();
    EXPECT_TRUE(rules->list_cached().empty());
    auto rule = [](std::string id, std::int64_t at) {
        entity::command_rule::Model r;
        r.id = std::move(id);
        r.created_at = at;
        r.pattern = R"(["ls"])";
        return r;
    };
    // Inserted out of order, to show that list_cached() sorts by creation time. r20 and r20b share
    // a time and may come in either order, so only the two ends are checked.
    run(rules->insert_batch({rule("r30", 30), rule("r10", 10), rule("r20", 20), rule("r20b", 20)}));
    std::vector<std::string> order;
    for (auto& r : rules->list_cached()) order.push_back(r.id);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front(), "r10");
    EXPECT_EQ(order.back(), "r30");

    auto allow = started<CommandAllowDao>();
    entity::command_allow::Model a;
    a.id = "a1";
    a.device_id = "d1";
    a.tool_id = "exec";
    a.command_hash = "abc";
    auto stored = run(allow->insert(a));
    // A permission is found by device, tool and command hash together. The checks below change one
    // part at a time, and a mere difference in case is enough to miss.
    EXPECT_TRUE(allow->find("d1", "exec", "abc")->same(stored));
    EXPECT_TRUE(allow->exists("d1", "exec", "abc"));
    EXPECT_FALSE(allow->exists("d1", "other", "abc"));
    EXPECT_FALSE(allow->exists("d1", "exec", "ABC"));
    EXPECT_FALSE(allow->exists("D1", "exec", "abc"));
}

TEST_F(DaoGuard, recovery_phrase_must_decrypt_the_stored_secrets) {
    // The database component registered the stored-value probe at its start.
    // No secret stored yet: any well-formed phrase fits.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    // The store was empty, yet a phrase comes out: with no encrypted value in the database, a new
    // key may be made.
    auto other = crypto_util::export_phrase();
    // Another empty store plays a second machine that takes over the first one's key.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    EXPECT_NO_THROW(crypto_util::import_phrase(other));
    auto before = crypto_util::export_phrase();
    EXPECT_EQ(before, other);

    auto dao = started<ConfigSshDao>();
    auto row = entity::config_ssh::make_default();
    row.passphrase = "secret";
    // From here on the database holds a secret sealed with the key behind before, so a phrase has
    // to open it to be accepted.
    run(dao->insert(row));

    const std::string foreign = "01010101-01010101-01010101-01010101-01010101-01010101-01010101-01010101";
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    // The right phrase goes in first, so that the refusal below has a working key to leave in
    // place.
    crypto_util::import_phrase(before);
    EXPECT_THROW(crypto_util::import_phrase(foreign), Error);
    EXPECT_EQ(crypto_util::export_phrase(), before) << "a refused phrase leaves the key";
}

}  // namespace
}  // namespace velmora::test
