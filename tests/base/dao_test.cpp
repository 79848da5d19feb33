/*
 * Runs the same three tests against each DAO type in one list, so the rules for ids, caching,
 * failed writes and encryption are stated once. Rows are built generically by walking an entity's
 * field descriptors, written through the DAO, then checked through the returned handles, the cache
 * and a raw connection that bypasses both. Fields marked as memory are blanked on both sides
 * before rows are compared. Two of the tests end by replacing the registry and starting a second
 * DAO, so the last comparison rests on what reached the file and not on the first DAO's cache.
 */
#include <gmock/gmock.h>

#include <regex>

#include "base/dao/dao_account_token.hpp"
#include "base/dao/dao_ai_chat.hpp"
#include "base/dao/dao_ai_chat_2_project.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_ai_chat_memory.hpp"
#include "base/dao/dao_ai_chat_memory_snapshot.hpp"
#include "base/dao/dao_ai_file_change.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/dao/dao_ai_plan_run.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/dao/dao_ai_project.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_ai_skill.hpp"
#include "base/dao/dao_job_discover.hpp"
#include "base/dao/dao_job_discover_item.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/dao/dao_cloud_sync_state.hpp"
#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_command_rule.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_serial.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "base/dao/dao_session_record.hpp"
#include "base/dao/dao_snippet.hpp"
#include "core/entity/term_base.hpp"
#include "db_fixture.hpp"

namespace velmora::test {
namespace dao_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The primary template exists so that `inner<T>::type` can be named for a non-optional T as well:
// `if constexpr` still instantiates both sides of an `&&`, and `void` is simply not a class.
template <class T>
struct inner {
    using type = void;
};
template <class T>
struct inner<std::optional<T>> {
    using type = T;
};

// A row of any entity with every field set from `n`.
template <class M>
M sample(int n) {
    // Value-initialised, so fields the loop skips compare equal between two samples of the same
    // `n`.
    M row{};
    entity::for_each_field<M>([&](auto d, auto) {
        auto& f = row.*d.pointer;
        using T = std::remove_cvref_t<decltype(f)>;
        // Picks the value by type: with n = 7 a column named c gets "c-7", a bool gets false and a
        // number gets 8. The bool case must come before the arithmetic one, because bool is
        // arithmetic too. A type that matches no case keeps its initial value.
        auto set = [&](auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) v = std::string(d.name) + "-" + std::to_string(n);
            else if constexpr (std::is_same_v<V, bool>) v = n % 2 == 0;
            else if constexpr (std::is_same_v<V, nlohmann::json>) {
                v = entity::fresh_term_base(22);
                // The password carries `n`, so the JSON of two samples with different `n` differs
                // too.
                v["password"] = "pw-" + std::to_string(n);
            } else if constexpr (std::is_arithmetic_v<V>) v = static_cast<V>(n % 100 + 1);
        };
        // Optional numbers and bools are filled through a local value, since an empty optional has
        // nothing for `set` to write into.
        if constexpr (entity::is_optional_v<T> && !std::is_class_v<typename inner<T>::type>) {
            typename T::value_type v{};
            set(v);
            f = v;
        } else if constexpr (entity::is_optional_v<T>) {
            // Texts and JSON are set; records carried beside the row stay absent.
            if constexpr (std::is_same_v<typename T::value_type, std::string> ||
                          std::is_same_v<typename T::value_type, nlohmann::json>) {
                typename T::value_type v{};
                set(v);
                f = v;
            }
        } else {
            set(f);
        }
    });
    // Drops whatever the loop put into the id. Inserts then have to assign one, and an update of
    // an untouched sample is refused.
    row.id.clear();
    return row;
}

// Works on a copy, so the caller's row keeps its fields. The index arrives as a type, which lets
// `decltype(I)::value` select the field's options at compile time.
template <class M>
M without_memory_fields(M row) {
    entity::for_each_field<M>([&](auto d, auto I) {
        if constexpr (entity::opts_of<M, decltype(I)::value>.memory) row.*d.pointer = {};
    });
    return row;
}

// The whole string must match: 12 + 1 + 3 + 1 + 4 = 21 lowercase hex digits, with the 4 and the
// [89ab] where a UUID version 4 without dashes has its version and variant.
bool is_row_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{4}")); }

template <class Dao>
class EveryDao : public DbTest {
protected:
    using M = typename Dao::Model;
    void SetUp() override {
        DbTest::SetUp();
        // The database comes up before the DAO that works on it; keep this order.
        start_database();
        dao = started<Dao>();
    }
    // Counts in the file itself, so a row that exists only in the cache is not counted. The result
    // is text, hence comparisons with "4" and not 4.
    std::string count_in_table() {
        return RawDb(file).one("SELECT COUNT(*) FROM " + db::quote_ident(M::table));
    }
    std::shared_ptr<Dao> dao;
};

using AllDaos = ::testing::Types<DeviceDao, GroupDao, Group2DeviceDao, ConfigSshDao, ConfigTelnetDao, ConfigRdpDao,
                                 ConfigFtpDao, ConfigSnmpDao, ConfigSerialDao, ConfigKeyPairDao, KnownHostDao,
                                 PortForwardDao, SessionRecordDao, SnippetDao, AccountTokenDao, CloudSyncStateDao,
                                 CommandRuleDao, CommandAllowDao, ConfigDao, AiChatDao, AiChat2ProjectDao, AiChatItemDao,
                                 AiChatMemoryDao, AiChatMemorySnapshotDao, AiFileChangeDao, AiMcpServerDao, AiPlanRunDao,
                                 AiPlanTaskDao, AiProjectDao, AiProvideDao, AiSkillDao, JobDiscoverDao, JobDiscoverItemDao,
                                 JobDeviceDao, JobDevice2IndicatorDao, JobIndicatorDao, JobIndicatorAlertDao>;
// A DAO is tested only if it is in the list above; a new one has to be added there.
TYPED_TEST_SUITE(EveryDao, AllDaos);

TYPED_TEST(EveryDao, writes_go_through_table_and_cache) {
    using M = typename TestFixture::M;
    auto& dao = *this->dao;
    // Decides which handle rules apply below: with a full cache, lookups share one row object;
    // without it, each result is separate.
    bool cached = dao.cache_all();

    // Insert without an id: a new row id; the cache holds the returned handle itself.
    auto first = run(dao.insert(sample<M>(1)));
    auto id = first.get().id;
    EXPECT_TRUE(is_row_id(id)) << id;
    auto found = run(dao.find_by_id(id));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->same(first), cached);
    // Built afresh from the same seed, with only the generated id taken over, so a field changed
    // by the insert shows up here.
    auto want = without_memory_fields(sample<M>(1));
    want.id = id;
    EXPECT_EQ(without_memory_fields(found->get()), want);

    // Batch: given ids kept, missing ones assigned, order kept.
    std::vector<M> batch{sample<M>(2), sample<M>(3), sample<M>(4)};
    // The given id sits between two empty ones, so the checks below also catch ids assigned to the
    // wrong position.
    batch[1].id = "given-id";
    auto rows = run(dao.insert_batch(std::move(batch)));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(is_row_id(rows[0].get().id));
    EXPECT_EQ(rows[1].get().id, "given-id");
    EXPECT_TRUE(is_row_id(rows[2].get().id));
    EXPECT_NE(rows[2].get().id, rows[0].get().id);
    // One single insert plus the batch of three.
    EXPECT_EQ(this->count_in_table(), "4");
    if (cached) {
        EXPECT_TRUE(run(dao.find_by_id("given-id"))->same(rows[1]));
        EXPECT_EQ(run(dao.find_all()).size(), 4u);
    } else {
        EXPECT_EQ(dao.cache_map().size(), 0u);
        EXPECT_EQ(run(dao.find_all()).size(), 4u);
    }

    // Update rewrites the cached row in place: earlier handles see the new values.
    auto changed = sample<M>(5);
    // Same id as the batch row made from seed 3, but new contents: texts end in -5 instead of -3
    // and numbers become 6 instead of 4.
    changed.id = "given-id";
    auto updated = run(dao.update(changed));
    EXPECT_EQ(without_memory_fields(updated.get()), without_memory_fields(changed));
    if (cached) {
        EXPECT_TRUE(updated.same(rows[1]));
        EXPECT_EQ(without_memory_fields(rows[1].get()), without_memory_fields(changed));
    } else {
        EXPECT_FALSE(updated.same(rows[1]));
    }

    // Delete: 1, then 0; a handle taken before keeps its row.
    EXPECT_EQ(run(dao.delete_by_id("given-id")), 1u);
    EXPECT_EQ(run(dao.delete_by_id("given-id")), 0u);
    EXPECT_FALSE(run(dao.find_by_id("given-id")));
    EXPECT_EQ(rows[1].get().id, "given-id");
    // Four rows less one; the second delete removed nothing.
    EXPECT_EQ(this->count_in_table(), "3");

    // A fresh DAO over the same file loads the same rows, secrets decrypted.
    this->app = AppRegistry{};
    // The new registry is empty, so the factory must be added again before a DAO can be started
    // from it. The fixture's `dao` still holds the first one.
    this->app.add(this->factory);
    auto again = this->template started<TypeParam>();
    auto reread = run(again->find_by_id(id));
    ASSERT_TRUE(reread);
    EXPECT_EQ(without_memory_fields(reread->get()), without_memory_fields(first.get()));
}

TYPED_TEST(EveryDao, refused_writes_change_nothing) {
    using M = typename TestFixture::M;
    auto& dao = *this->dao;
    auto row = sample<M>(1);
    row.id = "x1";
    auto kept = run(dao.insert(row));

    // Passes only if the task throws an `Error` whose detailed text contains `text`. Finishing
    // normally is recorded as a failure without ending the test; another exception type escapes
    // and fails it.
    auto expect_error = [](auto task, std::string_view text) {
        try {
            run(std::move(task));
            ADD_FAILURE() << "expected " << text;
        } catch (const Error& e) {
            EXPECT_THAT(e.detailed(), HasSubstr(std::string(text)));
        }
    };
    auto no_id = sample<M>(2);
    expect_error(dao.update(no_id), "update requires non-empty id");
    auto unknown = sample<M>(3);
    unknown.id = "nobody";
    expect_error(dao.update(unknown), "None of the records are updated");
    // Shares the id but not the values of the kept row, so an overwrite would show in the final
    // comparison.
    auto dup = sample<M>(4);
    dup.id = "x1";
    expect_error(dao.insert(dup), "UNIQUE constraint failed");
    // The first row is acceptable on its own and the duplicate comes second: the count of 1 below
    // holds only if the whole batch is undone.
    std::vector<M> batch{sample<M>(5), dup};
    expect_error(dao.insert_batch(batch), "UNIQUE constraint failed");

    EXPECT_EQ(this->count_in_table(), "1");
    auto found = run(dao.find_by_id("x1"));
    ASSERT_TRUE(found);
    EXPECT_EQ(without_memory_fields(found->get()), without_memory_fields(kept.get()));
    if (dao.cache_all()) EXPECT_EQ(dao.cache_map().size(), 1u);
}

// Every secret column holds the cipher's form in the file, and nothing of the
// plain value is anywhere in the database files; a fresh DAO reads it back in clear.
TYPED_TEST(EveryDao, secrets_are_stored_encrypted) {
    using M = typename TestFixture::M;
    // For an entity without secrets the body is compiled out and the test passes empty.
    if constexpr (entity::has_secret<M>()) {
        auto row = sample<M>(7);
        row.id = "s1";
        // Each secret gets a marker that no other column holds.
        std::vector<std::string> plain;
        entity::for_each_field<M>([&](auto d, auto I) {
            if constexpr (entity::opts_of<M, decltype(I)::value>.secret) {
                auto& field = row.*(decltype(d)::pointer);
                using T = std::remove_cvref_t<decltype(field)>;
                std::string marker = std::string("hidden-") + d.name;
                // A JSON object keeps its other keys and only its password becomes the marker; an
                // optional JSON is replaced by a one-element array; a text field becomes the
                // marker itself.
                if constexpr (std::is_same_v<T, nlohmann::json>) field["password"] = marker;
                else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) field = nlohmann::json::array({marker});
                else field = marker;
                plain.push_back(marker);
            }
        });
        auto stored = run(this->dao->insert(row));
        EXPECT_EQ(without_memory_fields(stored.get()), without_memory_fields(row)) << "the cache holds plain values";

        RawDb raw(this->file);
        entity::for_each_field<M>([&](auto d, auto I) {
            if constexpr (entity::opts_of<M, decltype(I)::value>.secret) {
                using T = std::remove_cvref_t<decltype(std::declval<M&>().*(decltype(d)::pointer))>;
                std::string value = raw.one("SELECT " + db::quote_ident(d.name) + " FROM " +
                                            db::quote_ident(M::table) + " WHERE id = 's1'");
                // Encrypted JSON is stored as a JSON string, so its column starts with a double
                // quote before the prefix, while a text column starts with the prefix directly.
                bool is_json = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::optional<nlohmann::json>>;
                EXPECT_THAT(value, StartsWith(is_json ? "\"enc1:" : "enc1:")) << d.name;
            }
        });
        // Moves the write-ahead log into the main file and cuts it to zero length. Both files are
        // still searched, which covers pages a blocked checkpoint leaves in the log.
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::string bytes = read_file(this->file) + read_file(this->file.string() + "-wal");
        for (auto& p : plain) EXPECT_EQ(bytes.find(p), std::string::npos) << p << " stored in clear";

        this->app = AppRegistry{};
        this->app.add(this->factory);
        auto again = this->template started<TypeParam>();
        auto reread = run(again->find_by_id("s1"));
        ASSERT_TRUE(reread);
        // Compared with the row as it was handed in, not with the stored handle, so encryption and
        // decryption must give back exactly the input.
        EXPECT_EQ(without_memory_fields(reread->get()), without_memory_fields(row));
    }
}

}  // namespace
}  // namespace velmora::test
