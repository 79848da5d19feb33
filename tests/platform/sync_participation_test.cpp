#include <gmock/gmock.h>

#include "base/service/sync_participant.hpp"
#include "core/api/result_model.hpp"
#include "service_fixture.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
using ::testing::Contains;

// A participant whose own insert refuses some rows: "dup" as a row that
// already exists under the id "kept", "boom" with a plain failure.
class PickySnippets : public BaseService<SnippetDao>, public SyncParticipant<PickySnippets, 99> {
public:
    using BaseService::BaseService;
    Task<Row> insert(Model row) const override {
        if (row.name == "dup") throw BizError(40093, "kept").to_error();
        if (row.name == "boom") throw Error("boom");
        co_return co_await BaseService::insert(std::move(row));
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
};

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
    run(devices->insert(stored));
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
    run(service.BaseService::insert(snippet("kept", "dup")));
    run(service.BaseService::insert(snippet("old", "stale")));
    LogCapture log;

    run(service.import_cloud(rows({snippet("fresh", "new"), snippet("cloud-dup", "dup")})));
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"fresh", "kept"}));
    EXPECT_THAT(log.lines(), Contains("[sync] import_cloud skip duplicate id=cloud-dup"));
}

TEST_F(SyncParticipation, a_failed_import_leaves_the_table_as_it_was) {
    PickySnippets service(app.require<SnippetDao>());
    run(service.BaseService::insert(snippet("a", "local a")));
    run(service.BaseService::insert(snippet("b", "local b")));
    const json before = snippets_in_table();

    EXPECT_EQ(error_text([&] {
                  run(service.import_cloud(rows({snippet("a", "cloud a"), snippet("n", "new"), snippet("x", "boom")})));
              }),
              "boom");
    EXPECT_EQ(snippets_in_table(), before);
    EXPECT_EQ(ids_in("snippet"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(RawDb(file).one("SELECT name FROM snippet WHERE id = 'a'"), "local a");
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
