// Routes of devices, device import and groups, on the running server over a
// real app.db.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api_fixture.hpp"
#include "base/inventory_daos.hpp"
#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "app/control/control_device.hpp"
#include "core/json/codec.hpp"
#include "app/control/control_device_import.hpp"
#include "app/control/control_group.hpp"
#include "platform/service/service_group.hpp"

namespace velmora::test {
namespace inventory_routes_test {

using nlohmann::json;

constexpr const char* kWarming = R"({"code":503,"message":"system warming up"})";

class InventoryRoutes : public WithInventory<ApiServerTest> {
protected:
    void SetUp() override {
        WithInventory::SetUp();
        start_inventory();
    }

    static json device(const std::string& name, const std::string& host) {
        return {{"id", ""}, {"name", name}, {"host", host}, {"type", 1}, {"os_type", 0}, {"profile", nullptr},
                {"updated_at", 0}};
    }
    std::string count(const std::string& table, const std::string& where = "1") {
        return RawDb(file).one("SELECT count(*) FROM \"" + table + "\" WHERE " + where);
    }
    // A stored device (with its group when given); its id.
    std::string save(const std::string& name, const std::string& host, json group_id = nullptr) {
        auto saved = envelope("POST", "/device/save_with_config",
                              json{{"device", device(name, host)}, {"group_id", group_id}}.dump());
        EXPECT_EQ(saved["code"], 200) << saved;
        return saved["data"]["device"]["id"];
    }
    std::string group(const std::string& name) {
        auto g = envelope("POST", "/group/insert", json{{"name", name}}.dump());
        EXPECT_EQ(g["code"], 200) << g;
        return g["data"]["id"];
    }
    std::vector<std::string> groups_of(const std::string& device_id) {
        return RawDb(file).column("SELECT group_id FROM group_2_device WHERE device_id = '" + device_id +
                                  "' ORDER BY group_id");
    }
    static json code(std::int32_t c) { return json{{"code", c}, {"message", nullptr}}; }
    // A profile as the web interface sends it for a new device: defaults, no
    // ids, and `password` in its base when given.
    template <class M>
    static json profile(M m, std::optional<std::string> password = std::nullopt) {
        m.id = "";
        m.device_id = "";
        if (password) m.base["password"] = *password;
        return json::parse(velmora::json::to_text(m));
    }
};

TEST_F(InventoryRoutes, every_route_answers_503_until_startup_completes) {
    const std::string dev = device("w", "10.0.0.9").dump();
    struct Route {
        const char* method;
        std::string target;
        std::string body;
    };
    const std::vector<Route> routes = {
        {"GET", "/device/select/x", ""},
        {"GET", "/device/select_all", ""},
        {"POST", "/device/insert", dev},
        {"POST", "/device/insert_batch", "[" + dev + "]"},
        {"POST", "/device/update", dev},
        {"DELETE", "/device/delete/x", ""},
        {"GET", "/device/local_device", ""},
        {"GET", "/device/select_device_tree", ""},
        {"GET", "/device/select_all_with_config", ""},
        {"GET", "/device/x/with_config", ""},
        {"POST", "/device/save_with_config", json{{"device", device("w", "10.0.0.9")}}.dump()},
        {"POST", "/device/update_with_config", json{{"device", device("w", "10.0.0.9")}}.dump()},
        {"GET", "/device/x/delete_with_config", ""},
        {"POST", "/device_import/preview", R"({"source":9})"},
        {"POST", "/device_import/apply", R"({"items":[{"name":"a","host":"10.1.1.1","port":22}]})"},
        {"GET", "/group/select/x", ""},
        {"GET", "/group/select_all", ""},
        {"POST", "/group/insert", R"({"name":"Lab"})"},
        {"POST", "/group/insert_batch", R"([{"name":"Lab"}])"},
        {"POST", "/group/update", R"({"id":"000000","name":"Lab"})"},
        {"DELETE", "/group/delete/x", ""},
        {"POST", "/group/set_device_2_group", R"({"group_id":"000000","device_id":"d"})"},
    };
    for (auto& r : routes) {
        auto reply = call(r.method, r.target, r.body);
        EXPECT_EQ(reply.status, 200u) << r.target;
        EXPECT_EQ(reply.body, kWarming) << r.target;
    }
    EXPECT_EQ(count("device"), "0");
    EXPECT_EQ(count("group"), "1");
    ready();
    for (auto& r : routes) {
        auto reply = call(r.method, r.target, r.body);
        EXPECT_EQ(reply.status, 200u) << r.target << ": " << reply.body;
        EXPECT_NE(json::parse(reply.body, nullptr, false)["code"], 503) << r.target;
    }
}

TEST_F(InventoryRoutes, controllers_are_core_components_of_phase_40_in_their_start_order) {
    std::map<std::string, std::int16_t> orders;
    for (auto& entry : bootstrap_entries()) orders[entry.type_name] = entry.order;
    std::vector<std::pair<std::shared_ptr<BaseApp>, std::int16_t>> controllers = {
        {app.require<DeviceController>(), 450}, {app.require<DeviceImportController>(), 421},
        {app.require<GroupController>(), 450}};
    for (auto& [controller, order] : controllers) {
        std::string name(controller->name());
        EXPECT_EQ(controller->phase(), 40) << name;
        EXPECT_TRUE(controller->is_core()) << name;
        EXPECT_EQ(orders[name], order) << name;
    }
    EXPECT_EQ(controllers[0].first->name(), "DeviceController");
    EXPECT_EQ(controllers[1].first->name(), "DeviceImportController");
    EXPECT_EQ(controllers[2].first->name(), "GroupController");
}

TEST_F(InventoryRoutes, the_two_routes_that_break_the_method_pattern) {
    ready();
    auto id = save("web", "10.0.0.1");
    EXPECT_EQ(call("DELETE", "/device/" + id + "/delete_with_config").status, 405u);
    EXPECT_EQ(call("POST", "/device/" + id + "/delete_with_config").status, 405u);
    EXPECT_EQ(count("device"), "1");
    EXPECT_EQ(call("GET", "/device/" + id + "/delete_with_config").body, R"({"code":200,"message":"OK","data":null})");
    EXPECT_EQ(count("device"), "0");
    for (auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/device/save_with_config"}, {"POST", "/device/local_device"}, {"GET", "/device_import/apply"},
             {"POST", "/group/delete/x"}, {"GET", "/group/set_device_2_group"}}) {
        EXPECT_EQ(call(method, target).status, 405u) << method << " " << target;
    }
}

TEST_F(InventoryRoutes, a_device_with_its_group_and_profiles) {
    ready();
    auto local = envelope("GET", "/device/local_device");
    EXPECT_EQ(local["code"], 200);
    EXPECT_EQ(local["data"]["device"]["id"], "000000");
    // The machine this runs on is a Linux one: a distribution's code or "other Linux".
    const int os_type = local["data"]["device"]["os_type"];
    EXPECT_TRUE((os_type >= 101 && os_type <= 109) || os_type == 199) << os_type;
    for (auto key : {"group_id", "config_ssh", "config_rdp", "config_ftp", "config_snmp", "config_telnet"})
        EXPECT_EQ(local["data"][key], nullptr) << key;

    auto lab = group("Lab");
    auto id = save("web", "10.0.0.1", lab);
    auto plain = save("db", "10.0.0.2");
    EXPECT_EQ(envelope("GET", "/device/nope/with_config").dump(), R"({"code":200,"data":null,"message":"OK"})");

    auto all = envelope("GET", "/device/select_all_with_config")["data"];
    ASSERT_EQ(all.size(), 2u);
    std::map<std::string, json> by_id;
    for (auto& d : all) by_id[d["device"]["id"]] = d;
    EXPECT_EQ(by_id[id]["group_id"], lab);
    EXPECT_EQ(by_id[plain]["group_id"], "000000");
    EXPECT_FALSE(by_id.count("000000"));

    // A read with profiles stores the missing ones from defaults.
    auto full = envelope("GET", "/device/" + id + "/with_config")["data"];
    for (auto key : {"config_ssh", "config_rdp", "config_ftp", "config_snmp", "config_telnet"})
        EXPECT_TRUE(full[key].is_object()) << key;
    EXPECT_EQ(count("config_telnet", "device_id = '" + id + "'"), "1");

    // A profile that names another id than the stored one is refused whole.
    auto req = full;
    req["device"]["name"] = "renamed";
    req["config_ssh"]["id"] = "someone-else";
    EXPECT_EQ(envelope("POST", "/device/update_with_config", req.dump()), code(40082));
    EXPECT_EQ(RawDb(file).one("SELECT name FROM device WHERE id = '" + id + "'"), "web");

    req["config_ssh"]["id"] = full["config_ssh"]["id"];
    auto updated = envelope("POST", "/device/update_with_config", req.dump());
    EXPECT_EQ(updated["data"]["device"]["name"], "renamed") << updated;

    auto tree = envelope("GET", "/device/select_device_tree")["data"];
    std::map<std::string, json> nodes;
    for (auto& g : tree) nodes[g["id"]] = g;
    ASSERT_EQ(nodes[lab]["children"].size(), 1u) << tree;
    auto leaf = nodes[lab]["children"][0];
    EXPECT_EQ(leaf["id"], id);
    EXPECT_EQ(leaf["type"], 0);
    EXPECT_EQ(leaf["children"], nullptr);
    EXPECT_EQ(json::parse(std::string(leaf["data"]))["name"], "renamed");
    EXPECT_EQ(nodes["000000"]["type"], 1);
    EXPECT_EQ(nodes["000000"]["children"][0]["id"], plain);

    EXPECT_EQ(call("GET", "/device/" + id + "/delete_with_config").body, R"({"code":200,"message":"OK","data":null})");
    for (auto table : {"device", "config_ssh", "config_telnet", "config_rdp", "config_ftp", "config_snmp",
                       "group_2_device"})
        EXPECT_EQ(count(table, "\"" + std::string(table == std::string("device") ? "id" : "device_id") + "\" = '" + id + "'"), "0")
            << table;
    EXPECT_EQ(count("device"), "1");
}

TEST_F(InventoryRoutes, a_device_save_is_one_transaction) {
    ready();
    // The witness keeps what was ever committed to `device`; the SSH profile
    // write fails, as a full disk would.
    RawDb(file).exec(
        "CREATE TABLE witness(id TEXT);"
        "CREATE TRIGGER device_seen AFTER INSERT ON device BEGIN INSERT INTO witness VALUES (NEW.id); END;"
        "CREATE TRIGGER ssh_fails BEFORE INSERT ON config_ssh BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    json req = {{"device", device("web", "10.0.0.1")}, {"group_id", nullptr}, {"config_ssh", profile(entity::config_ssh::make_default())}};
    auto failed = call("POST", "/device/save_with_config", req.dump());
    EXPECT_EQ(failed.status, 200u);
    EXPECT_NE(json::parse(failed.body)["code"], 200) << failed.body;
    for (auto table : {"witness", "device", "group_2_device", "config_ssh"}) EXPECT_EQ(count(table), "0") << table;
    EXPECT_EQ(envelope("GET", "/device/select_all")["data"], json::array());

    RawDb(file).exec("DROP TRIGGER ssh_fails");
    auto saved = envelope("POST", "/device/save_with_config", req.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    const std::string id = saved["data"]["device"]["id"];
    EXPECT_EQ(count("witness"), "1");
    EXPECT_EQ(count("config_ssh", "device_id = '" + id + "'"), "1");
    EXPECT_EQ(groups_of(id), std::vector<std::string>{"000000"});

    // An edit whose last profile write fails keeps the device as it was.
    RawDb(file).exec("CREATE TRIGGER telnet_fails BEFORE UPDATE ON config_telnet BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    auto lab = group("Lab");
    auto edit = saved["data"];
    edit["device"]["name"] = "renamed";
    edit["group_id"] = lab;
    edit["config_ssh"]["shell_idle_timeout_seconds"] = 60;
    edit["config_telnet"]["max_sessions"] = 3;
    auto refused = call("POST", "/device/update_with_config", edit.dump());
    EXPECT_NE(json::parse(refused.body)["code"], 200) << refused.body;
    EXPECT_EQ(RawDb(file).one("SELECT name FROM device WHERE id = '" + id + "'"), "web");
    EXPECT_EQ(RawDb(file).one("SELECT shell_idle_timeout_seconds FROM config_ssh WHERE device_id = '" + id + "'"), "300");
    EXPECT_EQ(groups_of(id), std::vector<std::string>{"000000"});
    EXPECT_EQ(envelope("GET", "/device/select/" + id)["data"]["name"], "web");
}

TEST_F(InventoryRoutes, the_generic_device_delete_takes_links_and_profiles_along) {
    ready();
    auto lab = group("Lab");
    json req = {{"device", device("web", "10.0.0.1")}, {"group_id", lab},
                {"config_ssh", profile(entity::config_ssh::make_default(), "pw")},
                {"config_telnet", profile(entity::config_telnet::make_default())}};
    auto saved = envelope("POST", "/device/save_with_config", req.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    const std::string id = saved["data"]["device"]["id"];
    EXPECT_EQ(call("DELETE", "/device/delete/" + id).body, R"({"code":200,"message":"OK","data":null})");
    for (auto table : {"config_ssh", "config_telnet", "config_rdp", "config_ftp", "config_snmp", "group_2_device"})
        EXPECT_EQ(count(table, "device_id = '" + id + "'"), "0") << table;
    EXPECT_EQ(count("device"), "0");
    EXPECT_EQ(call("DELETE", "/device/delete/" + id).body, R"({"code":200,"message":"OK","data":null})");

    // The id is free again, with profiles.
    req["device"]["id"] = id;
    auto again = envelope("POST", "/device/save_with_config", req.dump());
    EXPECT_EQ(again["code"], 200) << again;
    EXPECT_EQ(groups_of(id), std::vector<std::string>{lab});
}

TEST_F(InventoryRoutes, the_local_machine_id_cannot_be_stored) {
    ready();
    auto local = device("mine", "127.0.0.1");
    local["id"] = "000000";
    const json taken = {{"code", 40093}, {"message", "000000"}};
    EXPECT_EQ(envelope("POST", "/device/insert", local.dump()), taken);
    EXPECT_EQ(envelope("POST", "/device/insert_batch", json::array({device("a", "h"), local}).dump()), taken);
    EXPECT_EQ(envelope("POST", "/device/save_with_config", json{{"device", local}}.dump()), taken);
    EXPECT_EQ(count("device"), "0");
    // Reads of the id still answer the local machine.
    EXPECT_EQ(envelope("GET", "/device/select/000000")["data"]["name"], "Local");
}

TEST_F(InventoryRoutes, device_bodies_that_do_not_decode_write_nothing) {
    ready();
    for (auto& body : std::vector<std::string>{
             R"({"group_id":null})",
             R"({"device":)" + device("a", "h").dump() + R"(,"device":)" + device("b", "h").dump() + "}",
             R"({"device":{"name":"a"}})",
             R"({"device":)" + device("a", "h").dump() + R"(,"group_id":5})",
         }) {
        EXPECT_EQ(call("POST", "/device/save_with_config", body).status, 422u) << body;
    }
    EXPECT_EQ(count("device"), "0");
}

TEST_F(InventoryRoutes, group_names_are_trimmed_unique_and_not_blank) {
    ready();
    auto lab = envelope("POST", "/group/insert", R"({"name":"  Lab  "})");
    EXPECT_EQ(lab["data"]["name"], "Lab");
    const std::string id = lab["data"]["id"];
    for (auto name : {"Lab", " Lab", "DefaultGroup"})
        EXPECT_EQ(envelope("POST", "/group/insert", json{{"name", name}}.dump()), code(40030)) << name;
    for (auto name : {"", "   "}) {
        EXPECT_EQ(envelope("POST", "/group/insert", json{{"name", name}}.dump()), code(40029));
        EXPECT_EQ(envelope("POST", "/group/update", json{{"id", id}, {"name", name}}.dump()), code(40029));
    }
    auto lower = envelope("POST", "/group/insert", R"({"name":"lab"})");
    EXPECT_EQ(lower["code"], 200);
    EXPECT_EQ(envelope("POST", "/group/update", json{{"id", id}, {"name", " Lab "}}.dump())["data"]["name"], "Lab");
    EXPECT_EQ(envelope("POST", "/group/update", json{{"id", id}, {"name", "lab"}}.dump()), code(40030));
    EXPECT_EQ(count("group"), "3");
    EXPECT_EQ(count("group", "name = 'Lab'"), "1");
    // The generic batch insert applies no rule.
    EXPECT_EQ(envelope("POST", "/group/insert_batch", R"([{"name":"Twin"},{"name":"Twin"}])")["data"].size(), 2u);
    EXPECT_EQ(call("POST", "/group/insert", R"({"id":"x"})").status, 422u);
    EXPECT_EQ(call("POST", "/group/insert", R"({"name":"a","name":"b"})").status, 422u);
    EXPECT_EQ(count("group"), "5");
}

TEST_F(InventoryRoutes, deleting_a_group_moves_its_members_to_the_default_group) {
    ready();
    auto a = group("A");
    auto c = group("C");
    auto d1 = save("d1", "10.0.0.1", a);
    auto d2 = save("d2", "10.0.0.2", a);
    const std::string set = "/group/set_device_2_group";
    EXPECT_EQ(call("POST", set, json{{"group_id", c}, {"device_id", d1}}.dump()).body,
              R"({"code":200,"message":"OK","data":null})");
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(groups_of(d1), sorted({a, c}));
    call("POST", set, json{{"group_id", c}, {"device_id", d1}}.dump());
    EXPECT_EQ(groups_of(d1).size(), 2u);
    EXPECT_EQ(envelope("POST", set, json{{"group_id", "nope"}, {"device_id", d1}}.dump()), code(40028));
    EXPECT_EQ(call("POST", set, R"({"group_id":"x"})").status, 422u);

    EXPECT_EQ(envelope("DELETE", "/group/delete/000000"), code(40092));
    EXPECT_EQ(envelope("DELETE", "/group/delete/nope"), code(40028));
    EXPECT_EQ(call("DELETE", "/group/delete/" + a).body, R"({"code":200,"message":"OK","data":null})");
    EXPECT_EQ(count("group", "id = '" + a + "'"), "0");
    EXPECT_EQ(groups_of(d1), sorted({"000000", c}));
    EXPECT_EQ(groups_of(d2), std::vector<std::string>{"000000"});
}

TEST_F(InventoryRoutes, import_previews_and_applies_with_jump_hosts) {
    ready();
    struct Case {
        std::string body;
        std::string message;
    };
    setenv("HOME", dir.c_str(), 1);
    unsetenv("USERPROFILE");
    for (auto& c : std::vector<Case>{
             {R"({"source":4})", "paste the CSV content exported from Termius first"},
             {R"({"source":2})", "PuTTY import is only supported on Windows"},
             {R"({"source":3})", "Xshell import is only supported on Windows"},
             {R"({"source":9,"content":"x"})", "unknown import source: 9"},
             {R"({"source":1,"content":"  \n "})", (dir / ".ssh" / "config").string() + " not found on this machine"},
         }) {
        auto reply = envelope("POST", "/device_import/preview", c.body);
        EXPECT_EQ(reply["code"], 500) << c.body;
        EXPECT_EQ(reply["message"], c.message) << c.body;
    }

    save("old", " SRV1 ");
    auto preview = envelope("POST", "/device_import/preview",
                            json{{"source", 1}, {"content", "Host a\n  HostName srv1\nHost b\n  HostName srv1\n  Port 2222\n"}}.dump());
    ASSERT_EQ(preview["data"].size(), 2u) << preview;
    EXPECT_EQ(preview["data"][0]["exists"], true);
    EXPECT_EQ(preview["data"][1]["exists"], false);

    auto apply = envelope("POST", "/device_import/apply", R"({"items":[
        {"name":"A","host":"10.9.0.1","port":22,"username":"root","jump_name":" B "},
        {"name":"B","host":"10.9.0.2","port":22},
        {"name":"dup","host":"srv1","port":22}]})");
    EXPECT_EQ(apply.dump(), R"({"code":200,"data":{"imported":2,"jump_linked":1,"skipped":1},"message":"OK"})");
    auto b_id = RawDb(file).one("SELECT id FROM device WHERE name = 'B'");
    EXPECT_EQ(RawDb(file).one("SELECT s.jump_device_id FROM config_ssh s JOIN device d ON d.id = s.device_id "
                              "WHERE d.name = 'A'"),
              b_id);
    EXPECT_EQ(envelope("POST", "/device_import/apply", R"({"items":[]})")["data"],
              json::parse(R"({"imported":0,"skipped":0,"jump_linked":0})"));
    EXPECT_EQ(call("POST", "/device_import/apply", R"({})").status, 422u);
    EXPECT_EQ(call("POST", "/device_import/apply", R"({"items":[{"name":"x","host":"h"}]})").status, 422u);
    EXPECT_EQ(count("device"), "3");
}

}  // namespace
}  // namespace velmora::test
