#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

#include "core/json/codec.hpp"
#include "platform/inventory_fixture.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace device_lifecycle_test {

using nlohmann::json;
namespace codec = velmora::json;

using DeviceLifecycleTest = InventoryTest;

TEST_F(DeviceLifecycleTest, save_read_update_move_tree_and_delete_through_the_services) {
    const std::string web = group("web");
    const std::string db = group("db");

    // Save with all five profiles.
    auto req = full_request("edge-1");
    req.group_id = web;
    auto saved = run(devices->save_with_config(req));
    const std::string id = saved.device.id;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(saved.group_id, web);
    ASSERT_TRUE(saved.config_ssh && saved.config_telnet && saved.config_rdp && saved.config_ftp && saved.config_snmp);
    EXPECT_EQ(saved.config_ssh->device_id, id);
    EXPECT_EQ(saved.config_snmp->device_id, id);
    EXPECT_EQ(entity::get_base(*saved.config_ssh).password, "ssh-secret");
    EXPECT_EQ(saved.config_ssh->passphrase, "phrase-secret");
    EXPECT_EQ(saved.config_telnet->terminal_types, json::array({"vt100"}));

    // Secrets are stored encrypted, never in clear.
    RawDb raw(file);
    for (const char* sql : {"SELECT base FROM config_ssh", "SELECT passphrase FROM config_ssh",
                            "SELECT base FROM config_telnet", "SELECT base FROM config_rdp",
                            "SELECT base FROM config_ftp", "SELECT community FROM config_snmp"}) {
        auto stored = raw.one(sql);
        if (stored.starts_with('"')) stored = stored.substr(1);  // a JSON column holds the cipher as a JSON text
        EXPECT_TRUE(stored.starts_with("enc1:")) << sql << " -> " << stored;
        EXPECT_EQ(stored.find("secret"), std::string::npos) << sql;
    }

    // Read back: the same five rows, no new ones.
    auto back = run(devices->select_with_config(id));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, saved);
    EXPECT_EQ(count("config_rdp"), "1");

    // Update: the RDP profile with an empty id updates the stored one; the
    // device moves to another group; other profiles stay as they were.
    ReqDevice edit;
    edit.device = saved.device;
    edit.device.name = "edge-1b";
    edit.group_id = db;
    edit.config_rdp = entity::config_rdp::make_default();
    edit.config_rdp->base = base(3390, "Administrator", "rdp-secret-2");
    auto updated = run(devices->update_with_config(edit));
    EXPECT_EQ(updated.device.name, "edge-1b");
    EXPECT_GE(updated.device.updated_at, saved.device.updated_at);
    EXPECT_EQ(updated.config_rdp->id, saved.config_rdp->id);
    EXPECT_EQ(entity::get_base(*updated.config_rdp).port, 3390);
    EXPECT_EQ(updated.config_ssh, saved.config_ssh);
    EXPECT_EQ(count("config_rdp"), "1");
    EXPECT_EQ(count("group_2_device", "device_id = '" + id + "' AND group_id = '" + db + "'"), "1");

    // The tree files the device under both of its groups, with its row as data.
    auto tree = run(devices->select_device_tree());
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& node : tree) {
        ASSERT_TRUE(node.children);
        EXPECT_EQ(node.type, 1);
        for (const auto& child : *node.children) {
            members[node.title].push_back(child.id);
            EXPECT_EQ(codec::from_text<entity::device::Model>(*child.data), updated.device);
            EXPECT_FALSE(child.children);
        }
    }
    EXPECT_EQ(members["db"], std::vector<std::string>{id});
    EXPECT_EQ(members["web"], std::vector<std::string>{id});
    EXPECT_TRUE(members["DefaultGroup"].empty());

    // A forward rule and a remembered approval hang off the device as well.
    entity::port_forward::Model rule;
    rule.device_id = id;
    rule.bind_port = 8080;
    run(app.require<PortForwardService>()->insert(rule));
    entity::command_allow::Model allow;
    allow.device_id = id;
    allow.tool_id = "ssh";
    run(app.require<CommandAllowService>()->insert(allow));

    // Delete: every row of the device goes, memberships included, and the
    // caches agree with the tables.
    run(devices->delete_with_config(id));
    for (const char* table : {"config_ssh", "config_telnet", "config_rdp", "config_ftp", "config_snmp",
                              "port_forward", "command_allow", "group_2_device"}) {
        EXPECT_EQ(count(table, "device_id = '" + id + "'"), "0") << table;
    }
    EXPECT_EQ(count("device"), "0");
    EXPECT_FALSE(run(devices->find_by_id(id)));
    EXPECT_FALSE(app.require<ConfigSshService>()->get_by_device_id(id));
    EXPECT_TRUE(run(links->find_by_device_id_all(id)).empty());
    EXPECT_TRUE(app.require<PortForwardService>()->select_by_device(id).empty());
    EXPECT_EQ(count("group"), "3");  // groups themselves stay
}

TEST_F(DeviceLifecycleTest, a_failing_cascade_leaves_every_table_and_cache_as_it_was) {
    auto saved = run(devices->save_with_config(full_request("keep-me")));
    const std::string id = saved.device.id;
    RawDb(file).exec(
        "CREATE TRIGGER refuse_rdp_delete BEFORE DELETE ON config_rdp BEGIN SELECT RAISE(ABORT, 'rdp is locked'); END");

    EXPECT_NE(error_text([&] { run(devices->delete_with_config(id)); }).find("rdp is locked"), std::string::npos);
    EXPECT_EQ(count("device"), "1");
    EXPECT_EQ(count("config_ssh"), "1");
    EXPECT_EQ(count("group_2_device"), "1");
    EXPECT_TRUE(run(devices->find_by_id(id)));
    EXPECT_TRUE(app.require<ConfigSshService>()->get_by_device_id(id));
    EXPECT_EQ(run(links->find_by_device_id_all(id)).size(), 1u);

    EXPECT_EQ(biz_code([&] { run(devices->delete_with_config("")); }), 40078);
    RawDb(file).exec("DROP TRIGGER refuse_rdp_delete");
    run(devices->delete_with_config(" " + id));  // not trimmed: deletes nothing
    EXPECT_EQ(count("device"), "1");
    run(devices->delete_with_config("no-such-device"));
}

TEST_F(DeviceLifecycleTest, bad_input_leaves_no_partial_device) {
    struct Case {
        const char* what;
        std::function<void(ReqDevice&)> spoil;
        std::int32_t code;       // business code, or 0 for a plain error
        const char* message;     // plain error text (part of it)
    };
    const std::vector<Case> cases = {
        {"unknown group", [](ReqDevice& r) { r.group_id = "no-such-group"; }, 40028, ""},
        {"base without keepalive", [](ReqDevice& r) { r.config_telnet->base = json{{"port", 23}}; }, 0,
         "keepalive_interval_seconds"},
        {"base that is text", [](ReqDevice& r) { r.config_ftp->base = "not an object"; }, 0, "invalid type"},
        {"terminal types not a list", [](ReqDevice& r) { r.config_telnet->terminal_types = json{{"a", 1}}; }, 0,
         "invalid type"},
    };
    for (const auto& c : cases) {
        auto req = full_request(c.what);
        c.spoil(req);
        if (c.code) {
            EXPECT_EQ(biz_code([&] { run(devices->save_with_config(req)); }), c.code) << c.what;
        } else {
            EXPECT_NE(error_text([&] { run(devices->save_with_config(req)); }).find(c.message), std::string::npos)
                << c.what;
        }
        EXPECT_EQ(count("device"), "0") << c.what;
        EXPECT_EQ(count("group_2_device"), "0") << c.what;
        EXPECT_EQ(count("config_ssh"), "0") << c.what;
    }

    // A profile that takes another device's profile id fails in the table;
    // the half-made device is removed again.
    auto first = run(devices->save_with_config(full_request("first")));
    auto req = full_request("second");
    req.config_rdp->id = first.config_rdp->id;
    EXPECT_NE(error_text([&] { run(devices->save_with_config(req)); }), "no error");
    EXPECT_EQ(count("device"), "1");
    EXPECT_EQ(count("config_ssh"), "1");
    EXPECT_EQ(count("group_2_device"), "1");
    EXPECT_EQ(run(devices->find_all()).size(), 1u);
}

TEST_F(DeviceLifecycleTest, update_refuses_before_writing) {
    auto saved = run(devices->save_with_config(full_request("router")));
    auto other = run(devices->save_with_config(full_request("switch")));

    ReqDevice edit;
    edit.device = saved.device;
    edit.device.name = "renamed";
    edit.config_ssh = *saved.config_ssh;
    edit.config_ssh->id = other.config_ssh->id;  // another device's row
    EXPECT_EQ(biz_code([&] { run(devices->update_with_config(edit)); }), 40082);
    EXPECT_EQ(run(devices->find_by_id(saved.device.id))->read()->name, "router");

    edit.config_ssh->id.clear();
    edit.group_id = "missing";
    EXPECT_EQ(biz_code([&] { run(devices->update_with_config(edit)); }), 40028);
    EXPECT_EQ(run(devices->find_by_id(saved.device.id))->read()->name, "router");

    edit.group_id.reset();
    edit.device.id = "not-cached";
    EXPECT_EQ(error_text([&] { run(devices->update_with_config(edit)); }), "None of the records are updated");
    EXPECT_EQ(count("device"), "2");
}

TEST_F(DeviceLifecycleTest, reads_create_missing_profiles_once_and_listings_create_none) {
    auto bare = run(devices->save_with_config(ReqDevice{device("bare", "h1")}));
    EXPECT_EQ(bare.group_id, "000000");
    EXPECT_EQ(bare.config_ssh->device_id, bare.device.id);
    EXPECT_EQ(entity::get_base(*bare.config_ssh).port, 22);
    EXPECT_EQ(count("config_ftp"), "1");

    auto listed_first = run(devices->save_with_config(ReqDevice{device("listed", "h2")}));
    // save read it back, so it has profiles; a device stored past the service has none.
    auto raw_device = device("raw", "h3");
    raw_device.id = "raw-id";
    raw_device.updated_at = listed_first.device.updated_at + 10;
    run(app.require<DeviceDao>()->insert(raw_device));
    auto all = run(devices->select_all_with_config());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].device.id, "raw-id");
    EXPECT_FALSE(all[0].config_ssh || all[0].config_rdp || all[0].config_ftp || all[0].config_snmp ||
                 all[0].config_telnet);
    EXPECT_EQ(all[0].group_id, "000000");
    EXPECT_EQ(count("config_ssh"), "2");

    auto again = run(devices->select_with_config("raw-id"));
    EXPECT_TRUE(again->config_telnet);
    EXPECT_EQ(run(devices->select_with_config("raw-id")), again);
    EXPECT_EQ(count("config_ssh"), "3");

    auto local = run(devices->select_with_config("000000"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->device.name, "Local");
    EXPECT_FALSE(local->group_id || local->config_ssh);
    EXPECT_FALSE(run(devices->select_with_config("nobody")));
}

TEST_F(DeviceLifecycleTest, concurrent_reads_of_a_new_device_make_one_profile_of_each_kind) {
    auto raw_device = device("raw", "h3");
    raw_device.id = "raw-id";
    run(app.require<DeviceDao>()->insert(raw_device));
    std::vector<std::future<std::optional<RespDevice>>> reads;
    for (int i = 0; i < 8; ++i) reads.push_back(std::async(std::launch::async, [&] {
        return run_async(devices->select_with_config("raw-id"));
    }));
    for (auto& r : reads) EXPECT_TRUE(r.get());
    for (const char* table : {"config_ssh", "config_telnet", "config_rdp", "config_ftp", "config_snmp"})
        EXPECT_EQ(count(table), "1") << table;
}

}  // namespace
}  // namespace velmora::test
