#include <gtest/gtest.h>

#include <future>
#include <set>

#include "inventory_fixture.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace inventory_rules_test {

using nlohmann::json;
using Link = entity::group_2_device::Model;

class InventoryRules : public InventoryTest {
protected:
    std::string stored_device(std::string name, std::int64_t updated_at = 0, std::string id = "") {
        auto d = device(std::move(name), "10.0.0.1");
        d.id = id.empty() ? id_factory::uuid() : std::move(id);
        d.updated_at = updated_at;
        return run(app.require<DeviceDao>()->insert(d)).read()->id;
    }
    Link link(std::string device_id, std::string group_id, std::string id = "") {
        return Link{std::move(id), std::move(device_id), std::move(group_id)};
    }
    std::vector<std::string> groups_of(const std::string& device_id) {
        std::vector<std::string> out;
        for (const auto& l : run(links->find_by_device_id_all(device_id))) out.push_back(l.read()->group_id);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs `n` copies of a task at once on the process runtime.
    template <class Make>
    std::vector<std::exception_ptr> concurrently(int n, Make make) {
        std::vector<std::future<void>> runs;
        for (int i = 0; i < n; ++i)
            runs.push_back(std::async(std::launch::async, [&, i] { run_async(make(i)); }));
        std::vector<std::exception_ptr> errors;
        for (auto& r : runs) {
            try {
                r.get();
            } catch (...) {
                errors.push_back(std::current_exception());
            }
        }
        return errors;
    }

    // Eight writers insert a row of one key at once, then eight rows of their
    // own keys are all moved to one new key at once: each time exactly one
    // writer stores it and the others are refused with 40093.
    template <class Svc, class Make>
    void contest(const std::string& table, const std::string& column, std::shared_ptr<Svc> svc, Make make) {
        SCOPED_TRACE(table);
        using Model = typename Svc::Model;
        auto only_duplicates = [](const std::vector<std::exception_ptr>& errors) {
            for (const auto& e : errors) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    auto* biz = find_biz_error(ex);
                    if (!biz || biz->code != 40093) return false;
                }
            }
            return true;
        };
        auto where = [&](const std::string& key) { return "\"" + column + "\" = '" + key + "'"; };

        auto errors = concurrently(8, [&](int) {
            return [](std::shared_ptr<Svc> s, Model m) -> boost::asio::awaitable<void> {
                co_await s->insert(std::move(m));
            }(svc, make("contested"));
        });
        EXPECT_EQ(errors.size(), 7u);
        EXPECT_TRUE(only_duplicates(errors));
        EXPECT_EQ(count(table, where("contested")), "1");

        std::vector<Model> own;
        for (int i = 0; i < 8; ++i) own.push_back(run(svc->insert(make("own" + std::to_string(i)))).get());
        errors = concurrently(8, [&](int i) {
            auto moved = make("moved");
            moved.id = own[i].id;
            return [](std::shared_ptr<Svc> s, Model m) -> boost::asio::awaitable<void> {
                co_await s->update(std::move(m));
            }(svc, std::move(moved));
        });
        EXPECT_EQ(errors.size(), 7u);
        EXPECT_TRUE(only_duplicates(errors));
        EXPECT_EQ(count(table, where("moved")), "1");
    }
};

TEST_F(InventoryRules, the_default_group_is_made_once_and_kept_renamed) {
    EXPECT_EQ(count("group", "id = '000000'"), "1");
    LogCapture log;
    run(groups->start());
    EXPECT_TRUE(log.lines().empty());
    RawDb(file).exec("UPDATE \"group\" SET name = 'Mine' WHERE id = '000000'");
    run(app.require<GroupDao>()->load());
    run(groups->start());
    EXPECT_EQ(run(groups->find_by_id("000000"))->read()->name, "Mine");
}

TEST_F(InventoryRules, group_names_are_unique_unless_links_point_at_the_newcomer) {
    const std::string web = group("Web");
    EXPECT_EQ(biz_code([&] { run(groups->ensure_group_name_unique("Web", std::nullopt)); }), 40030);
    run(groups->ensure_group_name_unique("Web", web));
    run(groups->ensure_group_name_unique("web", std::nullopt));
    run(groups->ensure_group_name_unique("Web ", std::nullopt));

    std::string message;
    EXPECT_EQ(biz_code([&] { group("Web"); }, &message), 40093);
    EXPECT_EQ(message, web);
    // A namesake that a link already names may be stored (sync restores it so).
    run(links->insert(link("d1", "g-referenced")));
    entity::group::Model twin{"g-referenced", "Web"};
    run(groups->insert(twin));

    const std::string db = group("Db");
    entity::group::Model rename{db, "Web"};
    EXPECT_EQ(biz_code([&] { run(groups->update(rename)); }, &message), 40093);
    EXPECT_TRUE(message == web || message == "g-referenced") << message;  // either namesake, in cache order
    rename.name = "Db";
    run(groups->update(rename));  // its own name is no conflict
}

TEST_F(InventoryRules, a_device_is_linked_once_per_group) {
    const std::string x = group("x"), y = group("y");
    run(links->set_device_2_group("d1", x));
    run(links->set_device_2_group("d1", x));
    EXPECT_EQ(groups_of("d1"), std::vector<std::string>{x});
    run(links->set_device_2_group("d1", y));
    // Ids are random: compare as sorted sets.
    auto both = std::vector<std::string>{x, y};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(groups_of("d1"), both);

    // Duplicates stored around the rule are folded back to one.
    run(links->insert_batch({link("d2", x), link("d2", x), link("d2", x)}));
    EXPECT_EQ(biz_code([&] { run(links->set_device_2_group("d2", "gone")); }), 40028);
    EXPECT_EQ(groups_of("d2").size(), 3u);
    run(links->set_device_2_group("d2", x));
    EXPECT_EQ(groups_of("d2"), std::vector<std::string>{x});
    auto map = run(links->find_by_device_id_2_group_map());
    EXPECT_EQ(map["d1"].size(), 2u);
    EXPECT_EQ(map["d2"].size(), 1u);

    std::string message;
    auto first = run(links->find_by_device_id_all("d1"));
    EXPECT_EQ(biz_code([&] { run(links->insert(link("d1", y))); }, &message), 40093);
    auto to_y = *std::find_if(first.begin(), first.end(), [&](auto& l) { return l.read()->group_id == y; });
    auto to_x = *std::find_if(first.begin(), first.end(), [&](auto& l) { return l.read()->group_id == x; });
    EXPECT_EQ(message, to_y.read()->id);
    auto moved = to_x.get();
    moved.group_id = y;
    EXPECT_EQ(biz_code([&] { run(links->update(moved)); }, &message), 40093);
    EXPECT_EQ(message, to_y.read()->id);
    run(links->update(to_x.get()));

    // Deleting group y moves its members to the default group.
    run(links->reassign_group(y, "000000"));
    EXPECT_EQ(groups_of("d1"), (std::vector<std::string>{"000000", x}));
}

TEST_F(InventoryRules, concurrent_writers_of_one_key_leave_one_row) {
    const std::string g = group("g");
    auto errors = concurrently(8, [&](int) { return links->set_device_2_group("d1", g); });
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(count("group_2_device", "device_id = 'd1'"), "1");

    auto hosts = app.require<KnownHostService>();
    errors = concurrently(8, [&](int i) { return hosts->upsert_trusted("h", 22, "ssh-ed25519", "fp" + std::to_string(i)); });
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(count("known_host"), "1");

    // Every guarded insert and update, raced on one key.
    auto device_profile = [](auto make_default) {
        return [=](const std::string& key) {
            auto m = make_default();
            m.device_id = key;
            return m;
        };
    };
    contest("config_ssh", "device_id", app.require<ConfigSshService>(), device_profile(entity::config_ssh::make_default));
    contest("config_telnet", "device_id", app.require<ConfigTelnetService>(),
            device_profile(entity::config_telnet::make_default));
    contest("config_rdp", "device_id", app.require<ConfigRdpService>(), device_profile(entity::config_rdp::make_default));
    contest("config_ftp", "device_id", app.require<ConfigFtpService>(), device_profile(entity::config_ftp::make_default));
    contest("config_snmp", "device_id", app.require<ConfigSnmpService>(),
            device_profile(entity::config_snmp::make_default));
    contest("config_serial", "port_name", app.require<ConfigSerialService>(), [](const std::string& key) {
        return entity::config_serial::Model{"", key, 9600, 8, 1, "none", "none"};
    });
    contest("known_host", "host", hosts, [](const std::string& key) {
        entity::known_host::Model m{};
        m.host = key;
        m.port = 22;
        m.algorithm = "ssh-ed25519";
        return m;
    });
    contest("group_2_device", "group_id", links, [](const std::string& key) { return Link{"", "d2", key}; });
    contest("group", "name", groups, [](const std::string& key) { return entity::group::Model{"", key}; });
}

TEST_F(InventoryRules, profiles_are_one_per_device) {
    auto rdp = app.require<ConfigRdpService>();
    auto first = entity::config_rdp::make_default();
    first.device_id = "d1";
    const std::string first_id = run(rdp->insert(first)).read()->id;
    std::string message;
    EXPECT_EQ(biz_code([&] { run(rdp->insert(first)); }, &message), 40093);
    EXPECT_EQ(message, first_id);

    auto second = entity::config_rdp::make_default();
    second.device_id = "d2";
    auto stored = run(rdp->insert(second)).get();
    stored.device_id = "d1";
    EXPECT_EQ(biz_code([&] { run(rdp->update(stored)); }, &message), 40093);
    EXPECT_EQ(message, first_id);
    stored.device_id = "d3";  // moving to a device without a profile is allowed
    run(rdp->update(stored));
    EXPECT_TRUE(rdp->get_by_device_id("d3"));
    EXPECT_FALSE(rdp->get_by_device_id("D3"));
    EXPECT_EQ(rdp->get_device_id_map().size(), 2u);
}

TEST_F(InventoryRules, trusting_a_key_keeps_one_row_per_endpoint_in_whole_seconds) {
    auto hosts = app.require<KnownHostService>();
    const auto before = std::chrono::system_clock::now();
    run(hosts->upsert_trusted("Host.example", 22, "ssh-ed25519", "SHA256:aaa"));
    auto row = hosts->find_by_host_port("Host.example", 22)->get();
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(row.trusted_at, unix_seconds(before));
    EXPECT_LE(row.trusted_at, unix_seconds(after));
    EXPECT_EQ(RawDb(file).one("SELECT trusted_at FROM known_host"), std::to_string(row.trusted_at));

    run(hosts->upsert_trusted("Host.example", 22, "X.509", "cert-fp"));
    auto again = hosts->find_by_host_port("Host.example", 22)->get();
    EXPECT_EQ(again.id, row.id);
    EXPECT_EQ(again.algorithm, "X.509");
    EXPECT_EQ(again.sha256, "cert-fp");
    EXPECT_EQ(count("known_host"), "1");

    run(hosts->upsert_trusted("Host.example", 2222, "ssh-rsa", "b"));
    run(hosts->upsert_trusted("host.example", 22, "ssh-rsa", "c"));
    EXPECT_EQ(count("known_host"), "3");
    EXPECT_FALSE(hosts->find_by_host_port("Host.example ", 22));

    std::string message;
    auto copy = again;
    copy.id.clear();
    EXPECT_EQ(biz_code([&] { run(hosts->insert(copy)); }, &message), 40093);
    EXPECT_EQ(message, row.id);

    using namespace std::chrono;
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'700'000'000'999))), 1'700'000'000);
    EXPECT_EQ(error_text([] { unix_seconds(system_clock::time_point(seconds(-1))); }),
              "system clock is before the Unix epoch");
}

TEST_F(InventoryRules, forward_rules_carry_their_live_status) {
    auto forwards = app.require<PortForwardService>();
    entity::port_forward::Model rule;
    rule.device_id = "d1";
    rule.bind_port = 8080;
    const std::string id = run(forwards->insert(rule)).read()->id;
    auto status = [&] { return forwards->select_by_device("d1").at(0).status; };
    EXPECT_EQ(status(), 0);
    forwards->set_status(id, PortForwardService::kRunning);
    EXPECT_EQ(status(), 1);
    forwards->set_status(id, PortForwardService::kFailed);
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(forwards->fill_status(run(forwards->find_by_id(id))->get()).status, 2);
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM pragma_table_info('port_forward') WHERE name = 'status'"), "0");
    EXPECT_TRUE(forwards->select_by_device("D1").empty());
}

TEST_F(InventoryRules, device_lookups_and_small_updates) {
    const std::string id = stored_device("web", 5);
    EXPECT_FALSE(run(devices->find_by_id("nobody")));
    // The machine this runs on: a Linux distribution's code, or "other Linux".
    auto local_os = devices->local_device().read()->device.os_type;
    EXPECT_TRUE((local_os >= 101 && local_os <= 109) || local_os == 199) << local_os;

    run(devices->update_os_type(id, 101));
    auto row = run(devices->find_by_id(id))->get();
    EXPECT_EQ(row.os_type, 101);
    EXPECT_EQ(row.updated_at, 5);  // detection does not count as an edit
    LogCapture log;
    run(devices->update_os_type(id, 101));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(biz_code([&] { run(devices->update_os_type("nobody", 1)); }), 40068);

    run(devices->update_profile(id, "runs nginx"));
    EXPECT_EQ(run(devices->find_by_id(id))->read()->profile, "runs nginx");
    EXPECT_EQ(biz_code([&] { run(devices->update_profile("nobody", "x")); }), 40068);

    run(devices->update_local_profile("my laptop"));
    run(devices->update_local_profile("my laptop, again"));
    EXPECT_EQ(RawDb(file).one("SELECT profile FROM device WHERE id = '000000'"), "my laptop, again");
    EXPECT_EQ(devices->select_local_device().read()->profile, "my laptop, again");
    EXPECT_EQ(run(devices->find_all()).size(), 1u);
}

TEST_F(InventoryRules, the_local_id_takes_the_host_path_and_a_failed_host_write_keeps_the_old_text) {
    // "000000" goes to the host record and its row, inserted when missing.
    run(devices->update_profile("000000", "build host"));
    EXPECT_EQ(RawDb(file).one("SELECT profile FROM device WHERE id = '000000'"), "build host");
    EXPECT_EQ(devices->select_local_device().read()->profile, "build host");
    EXPECT_EQ(biz_code([&] { run(devices->update_profile("0000000", "x")); }), 40068);

    // A write that fails leaves the record as the row is.
    const auto before = devices->select_local_device().read()->updated_at;
    RawDb(file).exec("CREATE TRIGGER no_profile BEFORE UPDATE ON device BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_ANY_THROW(run(devices->update_profile("000000", "lost")));
    EXPECT_EQ(devices->select_local_device().read()->profile, "build host");
    EXPECT_EQ(devices->select_local_device().read()->updated_at, before);
    EXPECT_EQ(RawDb(file).one("SELECT profile FROM device WHERE id = '000000'"), "build host");
}

TEST_F(InventoryRules, devices_sort_newest_first_then_by_name) {
    std::vector<DeviceService::Row> rows;
    for (auto [name, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"db2", 1}, {"Beta", 1}, {"db", 1}, {"alpha", 1}, {"Alpha", 1}, {"late", 9}}) {
        auto d = device(name, "h");
        d.updated_at = at;
        rows.emplace_back(d);
    }
    DeviceService::sort_devices_by_updated_at_desc(rows);
    std::vector<std::string> names;
    for (auto& r : rows) names.push_back(r.read()->name);
    EXPECT_EQ(names, (std::vector<std::string>{"late", "Alpha", "Beta", "alpha", "db", "db2"}));
}

TEST_F(InventoryRules, the_tree_files_devices_under_existing_groups_only) {
    const std::string a = group("a"), b = group("b");
    const std::string both = stored_device("both", 3), orphan = stored_device("orphan", 2), none = stored_device("none", 1);
    const std::string tie1 = stored_device("tie-b", 0), tie2 = stored_device("tie-a", 0);
    run(links->insert_batch({link(both, a), link(both, b), link(both, a), link(orphan, "deleted-group"),
                             link(orphan, ""), link(tie1, b), link(tie2, b)}));
    run(devices->update_local_profile("local"));  // the stored local row stays out

    auto tree = run(devices->select_device_tree());
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& node : tree) {
        for (const auto& child : *node.children) members[node.id].push_back(child.title);
    }
    EXPECT_EQ(members[a], std::vector<std::string>{"both"});
    EXPECT_EQ(members[b], (std::vector<std::string>{"both", "tie-a", "tie-b"}));
    EXPECT_EQ(members["000000"], (std::vector<std::string>{"orphan", "none"}));
    EXPECT_EQ(tree.size(), 3u);
    const std::string text = ::velmora::json::to_text(tree);
    EXPECT_NE(text.find(R"("type":1,"data":null,"children":[)"), std::string::npos);
    EXPECT_NE(text.find(R"("type":0,"data":"{\"id\":)"), std::string::npos);
    EXPECT_NE(text.find(R"(,"children":null})"), std::string::npos);

    // Without the default group its devices are not shown; without groups nothing is.
    run(groups->delete_by_id("000000"));
    tree = run(devices->select_device_tree());
    EXPECT_EQ(tree.size(), 2u);
    run(groups->delete_by_id(a));
    run(groups->delete_by_id(b));
    EXPECT_TRUE(run(devices->select_device_tree()).empty());
}

}  // namespace
}  // namespace velmora::test
