#include <gmock/gmock.h>

#include "base/service/sync_participant.hpp"
#include "core/api/result_model.hpp"
#include "service_fixture.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace sync_participation_test {

using nlohmann::json;
using ::testing::Contains;

// A participant whose own checks refuse some rows: "dup" as a row that
// already exists under the id "kept", "boom" with a plain failure.
class PickySnippets : public BaseService<SnippetDao>, public SyncParticipant<PickySnippets, 99> {
public:
    using BaseService::BaseService;
    void check_insert(const Model& row, const RowView<Model>&) const override { refuse(row); }
    void check_update(const Model& row, const RowView<Model>&) const override { refuse(row); }

private:
    static void refuse(const Model& row) {
        if (row.name == "dup") throw BizError(40093, "kept").to_error();
        if (row.name == "boom") throw Error("boom");
    }
};

class SyncParticipation : public ServiceTest {
protected:
    json snippets_in_table() {
        json out = json::object();
        for (auto& row : run(app.require<SnippetService>()->find_all())) out[row.read()->id] = form(row.get());
        return out;
    }
    json rows(std::initializer_list<entity::snippet::Model> list) {
        json out = json::array();
        for (const auto& s : list) out.push_back(form(s));
        return out;
    }
    std::vector<std::string> ids_in(const std::string& table) {
        return RawDb(file).column("SELECT id FROM \"" + table + "\" ORDER BY id");
    }
    std::vector<std::string> snippet_file_rows() {
        return RawDb(file).column("SELECT id || '=' || name FROM snippet ORDER BY id");
    }
    void insert_raw(const entity::snippet::Model& row) { run(app.require<SnippetDao>()->insert(row)); }
};

entity::config_ssh::Model ssh_profile(std::string id, std::string device_id, std::string passphrase) {
    auto m = entity::config_ssh::make_default();
    m.id = std::move(id);
    m.device_id = std::move(device_id);
    m.passphrase = std::move(passphrase);
    return m;
}

entity::group::Model group(std::string id, std::string name) {
    entity::group::Model g{};
    g.id = std::move(id);
    g.name = std::move(name);
    return g;
}

TEST_F(SyncParticipation, participants_wire_in_sync_type_order) {
    build_services();
    service_base_sync::SyncRegistry registry;
    registry.wire(app, sync_entries());
    std::vector<int> types;
    for (auto& p : registry.all()) types.push_back(p->sync_type());
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 37}));
    EXPECT_EQ(registry.all().front()->skip_id(), "000000");
}

TEST_F(SyncParticipation, export_lists_every_row) {
    auto service = app.require<SnippetService>();
    run(service->insert(snippet("a", "one")));
    run(service->insert(snippet("b", "two")));
    auto exported = run(service->export_current());
    ASSERT_TRUE(exported.is_array());
    EXPECT_EQ(exported.size(), 2u);
    EXPECT_THAT(exported, Contains(form(snippet("a", "one"))));
}

TEST_F(SyncParticipation, import_makes_the_table_hold_the_cloud_rows) {
    auto service = app.require<SnippetService>();
    for (auto id : {"a", "b", "c"}) run(service->insert(snippet(id, std::string("local ") + id)));
    LogCapture log;

    run(service->import_cloud(rows({snippet("a", "cloud a"), snippet("d", "cloud d"), snippet("", "no id")})));
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(run(service->find_by_id("a"))->read()->name, "cloud a");
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip empty id"));

    EXPECT_EQ(error_text([&] { run(service->import_cloud(json{{"id", "x"}})); }),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"a", "d"}));
}

TEST_F(SyncParticipation, importing_nothing_keeps_only_the_local_device) {
    auto devices = app.require<DeviceService>();
    entity::device::Model stored = entity::device::new_local();
    run(app.require<DeviceDao>()->insert(stored));  // as the local profile's write stores it
    for (auto id : {"d1", "d2"}) {
        auto d = entity::device::make_default();
        d.id = id;
        run(devices->insert(d));
    }
    LogCapture log;
    auto cloud_local = entity::device::new_local();
    cloud_local.name = "cloud copy";
    run(devices->import_cloud(json::array({form(cloud_local)})));
    EXPECT_EQ(ids_in("device"), std::vector<std::string>{"000000"});
    EXPECT_EQ(RawDb(file).one("SELECT name FROM device"), "Local");
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip id=000000"));
}

TEST_F(SyncParticipation, a_row_that_exists_elsewhere_is_kept_in_its_place) {
    PickySnippets service(app.require<SnippetDao>());
    insert_raw(snippet("kept", "dup"));
    insert_raw(snippet("old", "stale"));
    LogCapture log;

    run(service.import_cloud(rows({snippet("fresh", "new"), snippet("cloud-dup", "dup")})));
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"fresh", "kept"}));
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip duplicate id=cloud-dup"));
}

TEST_F(SyncParticipation, skipped_rows_are_warnings) {
    PickySnippets service(app.require<SnippetDao>());
    insert_raw(snippet("kept", "dup"));
    run(app.require<DeviceDao>()->insert(entity::device::new_local()));
    LogCapture log("%l %v");

    run(service.import_cloud(rows({snippet("", "no id"), snippet("cloud-dup", "dup")})));
    run(app.require<DeviceService>()->import_cloud(json::array({form(entity::device::new_local())})));
    EXPECT_THAT(log.lines(), Contains("warning [sync] import_cloud skip empty id"));
    EXPECT_THAT(log.lines(), Contains("warning [sync] import_cloud skip duplicate id=cloud-dup"));
    EXPECT_THAT(log.lines(), Contains("warning [sync] import_cloud skip id=000000"));
}

TEST_F(SyncParticipation, a_refused_row_leaves_the_table_as_it_was) {
    PickySnippets service(app.require<SnippetDao>());
    insert_raw(snippet("a", "local a"));
    insert_raw(snippet("b", "local b"));
    const json before = snippets_in_table();

    EXPECT_EQ(error_text([&] {
                  run(service.import_cloud(rows({snippet("a", "cloud a"), snippet("n", "new"), snippet("x", "boom")})));
              }),
              "boom");
    EXPECT_EQ(snippets_in_table(), before);
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(RawDb(file).one("SELECT name FROM snippet WHERE id = 'a'"), "local a");
}

// Each case refuses one write inside the transaction, after others of the
// same import have run: update "a", insert "n", update "b", insert "x", and
// last delete "gone".
TEST_F(SyncParticipation, a_write_failing_inside_the_transaction_changes_no_table_or_cache) {
    auto service = app.require<SnippetService>();
    for (auto [id, name] : {std::pair{"a", "local a"}, {"b", "local b"}, {"gone", "local gone"}})
        run(service->insert(snippet(id, name)));
    const auto cached_a = *run(service->find_by_id("a"));
    const json cache_before = snippets_in_table();
    const auto file_before = snippet_file_rows();
    const json cloud = rows({snippet("a", "cloud a"), snippet("n", "new"), snippet("b", "cloud b"), snippet("x", "cloud x")});

    const char* triggers[] = {
        "BEFORE UPDATE ON snippet WHEN NEW.id = 'b'",
        "BEFORE INSERT ON snippet WHEN NEW.id = 'x'",
        "BEFORE DELETE ON snippet WHEN OLD.id = 'gone'",
    };
    for (const char* when : triggers) {
        SCOPED_TRACE(when);
        RawDb(file).exec(std::string("CREATE TRIGGER refuse ") + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_THAT(error_text([&] { run(service->import_cloud(cloud)); }), ::testing::HasSubstr("refused"));
        RawDb(file).exec("DROP TRIGGER refuse");

        EXPECT_EQ(snippet_file_rows(), file_before);
        EXPECT_EQ(snippets_in_table(), cache_before);
        EXPECT_FALSE(run(service->find_by_id("n")));
        EXPECT_TRUE(run(service->find_by_id("a"))->same(cached_a));
        EXPECT_EQ(cached_a.read()->name, "local a");
    }

    run(service->import_cloud(cloud));
    EXPECT_EQ(snippet_file_rows(), (std::vector<std::string>{"a=cloud a", "b=cloud b", "n=new", "x=cloud x"}));
    EXPECT_EQ(snippets_in_table().size(), 4u);
    EXPECT_FALSE(run(service->find_by_id("gone")));
    // Holders of a cached row see the imported value.
    EXPECT_TRUE(run(service->find_by_id("a"))->same(cached_a));
    EXPECT_EQ(cached_a.read()->name, "cloud a");
}

// The one-profile-per-device rule sees the rows planned earlier in the same
// import: "p2b" loses to "p2", imported just before it, and "p3" to the row
// the table already holds for its device. Secrets are stored sealed.
TEST_F(SyncParticipation, profiles_import_under_their_own_rule_with_secrets_sealed) {
    auto ssh = app.require<ConfigSshService>();
    for (auto& p : {ssh_profile("p1", "d1", "old-1"), ssh_profile("held", "d3", "old-3"), ssh_profile("stale", "d9", "old-9")})
        run(ssh->insert(p));
    LogCapture log;

    run(ssh->import_cloud(json::array({form(ssh_profile("p1", "d1", "new-1")), form(ssh_profile("p2", "d2", "new-2")),
                                       form(ssh_profile("p2b", "d2", "again")), form(ssh_profile("p3", "d3", "cloud-3"))})));
    EXPECT_EQ(ids_in("config_ssh"), (std::vector<std::string>{"held", "p1", "p2"}));
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip duplicate id=p2b"));
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip duplicate id=p3"));

    EXPECT_EQ(ssh->get_by_device_id("d2")->read()->id, "p2");
    EXPECT_EQ(ssh->get_by_device_id("d1")->read()->passphrase, "new-1");
    EXPECT_FALSE(run(ssh->find_by_id("stale")));
    for (auto id : {"p1", "p2"}) {
        auto stored = RawDb(file).one(std::string("SELECT passphrase FROM config_ssh WHERE id = '") + id + "'");
        EXPECT_THAT(stored, ::testing::StartsWith("enc1:")) << id;
    }
}

// A cloud group whose name another group carries is kept out, unless a link
// points at it; the name rule sees the groups planned earlier in the import.
TEST_F(SyncParticipation, groups_import_under_the_name_rule) {
    struct Case {
        std::vector<std::string> linked;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {{}, {"g-old", "g1"}},
        {{"g2"}, {"g-old", "g1", "g2"}},
    };
    auto groups = app.require<GroupService>();
    auto links = app.require<Group2DeviceService>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.size());
        RawDb(file).exec("DELETE FROM group_2_device");
        run(app.require<Group2DeviceDao>()->load());
        for (const auto& g : c.linked) {
            entity::group_2_device::Model link{};
            link.id = "l-" + g;
            link.device_id = "d1";
            link.group_id = g;
            run(links->insert(link));
        }
        run(groups->import_cloud(json::array({form(group("g-old", "web"))})));

        run(groups->import_cloud(
            json::array({form(group("g1", "db")), form(group("g2", "db")), form(group("g3", "web"))})));
        EXPECT_EQ(ids_in("group"), c.stored);
        EXPECT_EQ(run(groups->find_all()).size(), c.stored.size());
    }
}

TEST_F(SyncParticipation, groups_that_share_a_name_keep_the_referenced_ones) {
    auto memberships = app.require<Group2DeviceService>();
    entity::group_2_device::Model link{};
    link.id = "l1";
    link.device_id = "d1";
    link.group_id = "g2";
    run(memberships->insert(link));

    auto groups = app.require<GroupService>();
    std::vector<json> merged{json{{"id", "g1"}, {"name", "web"}}, json{{"id", "g2"}, {"name", "web"}},
                             json{{"id", "g3"}, {"name", "db"}}};
    auto out = groups->merged(merged, {}, {}, 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["id"], "g2");
    EXPECT_EQ(out[1]["id"], "g3");
}

}  // namespace
}  // namespace velmora::test
