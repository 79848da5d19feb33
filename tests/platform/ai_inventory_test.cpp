// What the assistant sees and writes of the inventory: a device with a
// profile of every kind and a key pair, read through every member and copy
// the assistant is given. No secret shows, every secret is stored encrypted,
// an update that leaves a hidden secret out keeps it, and single writes keep
// the tables' one-row-per-key rules.
#include <gmock/gmock.h>

#include <functional>

#include "base/service/ai_crud_service.hpp"
#include "inventory_fixture.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace ai_inventory_test {

using nlohmann::json;
using service_ai_crud::AiCrudRegistry;

// Every secret below carries this mark, so one search finds any of them.
constexpr std::string_view kMark = "-secret";
// The cipher's text; a JSON column keeps it as a JSON string.
constexpr const char* kStoredForm = "\"?enc1:[A-Za-z0-9+/=]+\"?";

class AiInventory : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        registry.wire(app, ai_crud_entries());

        saved = run(devices->save_with_config(full_request("edge")));
        device_id = saved.device.id;

        // The key pair comes in through the assistant itself.
        pair_id = call(member("config_key_pair")
                           ->insert(json{{"name", "deploy"},
                                         {"public_key", "ssh-ed25519 AAAA"},
                                         {"private_key", "private-secret"},
                                         {"passphrase", "pair-phrase-secret"},
                                         {"certificate", "cert-secret"}}))["id"];
        entity::config_serial::Model serial{"", "/dev/ttyUSB0", 9600, 8, 1, "none", "none"};
        run(app.require<ConfigSerialService>()->insert(serial));
    }

    json call(boost::asio::awaitable<json> task) { return run(std::move(task)); }
    std::shared_ptr<AiCrud> member(std::string_view entity) { return registry.handler(entity); }

    // The profile ids of the saved device, by member name.
    std::map<std::string, std::string> profile_ids() const {
        return {{"config_ssh", saved.config_ssh->id},       {"config_telnet", saved.config_telnet->id},
                {"config_rdp", saved.config_rdp->id},       {"config_ftp", saved.config_ftp->id},
                {"config_snmp", saved.config_snmp->id},     {"config_key_pair", pair_id},
                {"device", device_id}};
    }

    // The secrets as the services hold them (decrypted), by member name.
    json stored_secrets() {
        auto row = [&](auto svc, const std::string& id) { return form(run(svc->find_by_id(id))->get()); };
        auto ssh = row(app.require<ConfigSshService>(), saved.config_ssh->id);
        auto pair = row(app.require<ConfigKeyPairService>(), pair_id);
        return {
            {"config_ssh", {ssh["base"]["password"], ssh["passphrase"], ssh["keyboard_interactive_answers"]}},
            {"config_telnet", row(app.require<ConfigTelnetService>(), saved.config_telnet->id)["base"]["password"]},
            {"config_rdp", row(app.require<ConfigRdpService>(), saved.config_rdp->id)["base"]["password"]},
            {"config_ftp", row(app.require<ConfigFtpService>(), saved.config_ftp->id)["base"]["password"]},
            {"config_snmp", row(app.require<ConfigSnmpService>(), saved.config_snmp->id)["community"]},
            {"config_key_pair", {pair["private_key"], pair["passphrase"], pair["certificate"]}},
        };
    }

    AiCrudRegistry registry;
    RespDevice saved;
    std::string device_id;
    std::string pair_id;
};

bool shows_a_secret(const json& value) { return value.dump().find(kMark) != std::string::npos; }

TEST_F(AiInventory, no_copy_the_assistant_sees_carries_a_secret) {
    for (const auto& [entity, id] : profile_ids()) {
        SCOPED_TRACE(entity);
        auto m = member(entity);
        auto shown = call(m->get(id));
        EXPECT_FALSE(shows_a_secret(shown)) << shown;
        auto page = call(m->list(0, 20, std::nullopt));
        EXPECT_EQ(page["total"], 1);
        EXPECT_FALSE(shows_a_secret(page)) << page;
        // A search cannot find a row by a secret it does not show.
        EXPECT_EQ(call(m->list(0, 20, std::string(kMark)))["total"], 0);
        // Hidden columns are present, as null.
        for (const auto& f : m->fields())
            if (f.hidden) EXPECT_TRUE(shown.at(std::string(f.name)).is_null()) << f.name;
    }
    // The nested passwords are shown as null beside the settings kept.
    for (const char* entity : {"config_ssh", "config_telnet", "config_rdp", "config_ftp"}) {
        auto shown = call(member(entity)->get(profile_ids()[entity]));
        EXPECT_TRUE(shown["base"]["password"].is_null()) << entity;
        EXPECT_TRUE(shown["base"]["username"].is_string()) << entity;
    }
    EXPECT_TRUE(call(member("config_snmp")->get(saved.config_snmp->id))["community"].is_null());
    // The serial profile has no secret and is shown whole.
    EXPECT_EQ(call(member("config_serial")->list(0, 20, std::nullopt))["rows"][0]["port_name"], "/dev/ttyUSB0");

    // The device-list tool's copies.
    for (const auto& resp : run(devices->select_all_with_config())) {
        const json redacted = json::parse(::velmora::json::to_text(RespDevice::redact(resp)));
        EXPECT_FALSE(shows_a_secret(redacted)) << redacted;
        EXPECT_EQ(redacted["config_snmp"]["community"], "");
        EXPECT_EQ(redacted["config_ssh"]["base"]["username"], "root");
    }
    // What the assistant reads is a copy: the stored secrets are intact.
    EXPECT_TRUE(shows_a_secret(stored_secrets()));
    EXPECT_EQ(stored_secrets()["config_snmp"], "snmp-secret");
}

TEST_F(AiInventory, every_secret_is_stored_encrypted_and_read_back_whole) {
    RawDb raw(file);
    for (const char* sql : {"SELECT base FROM config_ssh", "SELECT passphrase FROM config_ssh",
                            "SELECT keyboard_interactive_answers FROM config_ssh", "SELECT base FROM config_telnet",
                            "SELECT base FROM config_rdp", "SELECT base FROM config_ftp",
                            "SELECT community FROM config_snmp", "SELECT private_key FROM config_key_pair",
                            "SELECT passphrase FROM config_key_pair", "SELECT certificate FROM config_key_pair"}) {
        const std::string value = raw.one(sql);
        EXPECT_THAT(value, ::testing::MatchesRegex(kStoredForm)) << sql;
        EXPECT_EQ(value.find(kMark), std::string::npos) << sql;
    }
    // No column of any inventory table holds a secret in clear.
    for (const char* table : {"device", "config_ssh", "config_telnet", "config_rdp", "config_ftp", "config_snmp",
                              "config_key_pair", "config_serial", "group_2_device"}) {
        std::string columns;
        for (const auto& c : raw.column(std::string("SELECT name FROM pragma_table_info('") + table + "')"))
            columns += (columns.empty() ? "" : " || '|' || ") + ("coalesce(\"" + c + "\", '')");
        for (const auto& row : raw.column(std::string("SELECT ") + columns + " FROM \"" + table + "\""))
            EXPECT_EQ(row.find(kMark), std::string::npos) << table << ": " << row;
    }

    // Loaded afresh from the file, the secrets decrypt to what was saved.
    const json before = stored_secrets();
    for (auto load : std::vector<std::function<void()>>{
             [&] { run(app.require<ConfigSshDao>()->load()); }, [&] { run(app.require<ConfigTelnetDao>()->load()); },
             [&] { run(app.require<ConfigRdpDao>()->load()); }, [&] { run(app.require<ConfigFtpDao>()->load()); },
             [&] { run(app.require<ConfigSnmpDao>()->load()); },
             [&] { run(app.require<ConfigKeyPairDao>()->load()); }})
        load();
    EXPECT_EQ(stored_secrets(), before);
    EXPECT_EQ(before["config_ssh"], (json{"ssh-secret", "phrase-secret", json::array({"answer-secret"})}));
    EXPECT_EQ(before["config_key_pair"], (json{"private-secret", "pair-phrase-secret", "cert-secret"}));
}

TEST_F(AiInventory, an_update_that_leaves_a_hidden_secret_out_keeps_it) {
    struct Case {
        const char* entity;
        std::function<json(json shown)> patch;  // from the row the assistant was shown
        const char* changed;                    // a JSON pointer the patch changes
        json value;                             // and what it holds afterwards
    };
    const std::vector<Case> cases{
        {"config_ssh", [](json r) { r["use_gssapi"] = true; return r; }, "/use_gssapi", true},
        {"config_ssh",
         [](json r) { return json{{"id", r["id"]}, {"base", {{"port", 2222}, {"term", "xterm"}, {"keepalive_interval_seconds", 30}}}}; },
         "/base/port", 2222},
        {"config_ssh", [](json r) { return json{{"id", r["id"]}, {"passphrase", nullptr}, {"agent_key_id", "a1"}}; },
         "/agent_key_id", "a1"},
        {"config_telnet", [](json r) { r["max_sessions"] = 2; return r; }, "/max_sessions", 2},
        {"config_rdp", [](json r) { r["domain"] = "CORP"; return r; }, "/domain", "CORP"},
        {"config_rdp",
         [](json r) {
             r["base"].erase("password");
             r["base"]["username"] = "svc";
             return json{{"id", r["id"]}, {"base", r["base"]}};
         },
         "/base/username", "svc"},
        {"config_ftp", [](json r) { return json{{"id", r["id"]}, {"ignore_cert", true}}; }, "/ignore_cert", true},
        {"config_ftp", [](json r) { r["base"]["port"] = 990; return r; }, "/base/port", 990},
        {"config_snmp", [](json r) { r["port"] = 1161; return r; }, "/port", 1161},
        {"config_key_pair", [](json r) { r["name"] = "deploy key"; return r; }, "/name", "deploy key"},
        {"config_key_pair", [](json r) { return json{{"id", r["id"]}, {"public_key", "ssh-ed25519 BBBB"}}; },
         "/public_key", "ssh-ed25519 BBBB"},
    };
    const json secrets = stored_secrets();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entity) + " " + c.changed);
        auto m = member(c.entity);
        const std::string id = profile_ids()[c.entity];
        auto answer = call(m->update(c.patch(call(m->get(id)))));
        EXPECT_FALSE(shows_a_secret(answer)) << answer;
        EXPECT_EQ(answer.at(json::json_pointer(c.changed)), c.value);
        EXPECT_EQ(stored_secrets(), secrets);
    }
    EXPECT_THAT(RawDb(file).one("SELECT base FROM config_rdp"), ::testing::MatchesRegex(kStoredForm));

    // A secret given outright replaces the stored one, and is not shown back.
    auto snmp = member("config_snmp");
    auto answer = call(snmp->update(json{{"id", saved.config_snmp->id}, {"community", "new-secret"}}));
    EXPECT_TRUE(answer["community"].is_null());
    EXPECT_EQ(stored_secrets()["config_snmp"], "new-secret");
    call(member("config_telnet")->update(json{{"id", saved.config_telnet->id}, {"base", {{"port", 23}, {"password", "telnet2-secret"}, {"keepalive_interval_seconds", 0}}}}));
    EXPECT_EQ(stored_secrets()["config_telnet"], "telnet2-secret");
}

TEST_F(AiInventory, device_writes_of_the_assistant_refuse_bad_rows_and_store_nothing) {
    auto devices_member = member("device");
    const std::string other = group("other");
    struct Case {
        std::function<boost::asio::awaitable<json>()> task;
        std::string message;  // or the business code as text
    };
    const std::vector<Case> cases{
        {[&] { return devices_member->insert(json{{"name", "n"}, {"host", "h"}, {"group_id", "no-such-group"}}); },
         "40028"},
        {[&] { return devices_member->insert(json{{"name", "n"}, {"host", "h"}, {"group_id", 7}}); },
         "field group_id must be a string"},
        {[&] { return devices_member->insert(json{{"name", " "}, {"host", "h"}}); }, "field name is empty"},
        {[&] { return devices_member->insert(json{{"name", "n"}, {"host", "\t"}}); }, "field host is empty"},
        {[&] { return devices_member->insert(json{{"name", "n"}, {"host", "h"}, {"type", 0}}); },
         "cannot write local device"},
        {[&] { return devices_member->insert(json{{"id", "000000"}, {"name", "n"}, {"host", "h"}}); },
         "cannot write local device 000000"},
        {[&] { return devices_member->insert(json::array({"n", "h"})); }, "row must be an object"},
        {[&] { return devices_member->update(json{{"name", "x"}}); }, "device update requires id"},
        {[&] { return devices_member->update(json{{"id", "000000"}, {"name", "x"}}); },
         "cannot write local device 000000"},
        {[&] { return devices_member->update(json{{"id", device_id}, {"group_id", "gone"}}); }, "40028"},
        {[&] { return devices_member->update(json{{"id", ""}}); }, "device not found: "},
        {[&] { return devices_member->remove(" "); }, "id is empty"},
        {[&] { return devices_member->remove("000000"); }, "cannot write local device 000000"},
        {[&] { return devices_member->insert_many({}); }, "device insert rows is empty"},
        {[&] { return devices_member->delete_many({}); }, "device delete ids is empty"},
    };
    for (const auto& c : cases) {
        std::string outcome = "no error";
        try {
            run(c.task());
        } catch (const std::exception& e) {
            auto* biz = find_biz_error(e);
            outcome = biz ? std::to_string(biz->code) : std::string(e.what());
        }
        EXPECT_EQ(outcome, c.message);
    }
    EXPECT_EQ(count("device"), "1");
    EXPECT_EQ(count("group_2_device"), "1");
    EXPECT_EQ(count("group_2_device", "group_id = '" + other + "'"), "0");
    EXPECT_EQ(run(devices->find_by_id(device_id))->read()->name, "edge");

    // A batch stops at its first bad row; the rows before it stay, whole.
    EXPECT_EQ(error_text([&] {
                  run(devices_member->insert_many({json{{"name", "a"}, {"host", "10.1.0.1"}, {"group_id", other}},
                                                   json{{"name", ""}, {"host", "10.1.0.2"}},
                                                   json{{"name", "c"}, {"host", "10.1.0.3"}}}));
              }),
              "field name is empty");
    EXPECT_EQ(count("device"), "2");
    EXPECT_EQ(count("group_2_device", "group_id = '" + other + "'"), "1");
    EXPECT_EQ(count("device", "host = '10.1.0.3'"), "0");
}

TEST_F(AiInventory, single_writes_of_the_assistant_keep_one_row_per_key_and_batches_do_not) {
    struct Case {
        const char* entity;
        const char* key;  // the column that holds the key
        std::function<json(const std::string&)> row;
    };
    const json term = {{"port", 22}, {"term", ""}, {"keepalive_interval_seconds", 0}};
    const std::vector<Case> cases{
        {"group", "name", [](auto& k) { return json{{"name", k}}; }},
        {"group_2_device", "group_id", [](auto& k) { return json{{"id", ""}, {"device_id", "d9"}, {"group_id", k}}; }},
        {"config_ssh", "device_id",
         [&](auto& k) {
             return json{{"device_id", k}, {"base", term}, {"use_gssapi", false}, {"use_ssh_agent", false},
                         {"share_session", true}, {"shell_idle_timeout_seconds", 300}};
         }},
        {"config_telnet", "device_id", [&](auto& k) { return json{{"device_id", k}, {"base", term}, {"nvt_eol", true}}; }},
        {"config_rdp", "device_id", [&](auto& k) { return json{{"device_id", k}, {"base", term}}; }},
        {"config_ftp", "device_id", [&](auto& k) { return json{{"device_id", k}, {"base", term}}; }},
        {"config_snmp", "device_id",
         [](auto& k) {
             return json{{"device_id", k}, {"enabled", true}, {"version", 1}, {"community", "c-secret"},
                         {"port", 161},   {"retries", 1},     {"timeout_seconds", 3}};
         }},
        {"config_serial", "port_name",
         [](auto& k) {
             return json{{"port_name", k}, {"baud_rate", 115200}, {"data_bits", 8},
                         {"stop_bits", 1},  {"parity", "none"},    {"flow_control", "none"}};
         }},
        {"known_host", "host",
         [](auto& k) {
             return json{{"host", k}, {"port", 22}, {"sha256", "fp"}, {"trusted_at", 1}, {"algorithm", "ssh-rsa"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entity);
        auto m = member(c.entity);
        const std::string first = call(m->insert(c.row("k1")))["id"];
        std::string message;
        EXPECT_EQ(biz_code([&] { call(m->insert(c.row("k1"))); }, &message), 40093);
        EXPECT_EQ(message, first);
        // The batch insert applies no rule of the table.
        const std::string twin = call(m->insert_many({c.row("k1")}))["ids"][0];
        const std::string other = call(m->insert(c.row("k2")))["id"];
        EXPECT_EQ(biz_code([&] { call(m->update(json{{"id", other}, {c.key, "k1"}})); }, &message), 40093);
        EXPECT_TRUE(message == first || message == twin) << message;
        EXPECT_EQ(count(c.entity, std::string("\"") + c.key + "\" = 'k1'"), "2");
        EXPECT_EQ(call(m->get(other))[c.key], "k2");
    }

    // Groups answer deletes with the number removed and name the unknown id.
    auto groups_member = member("group");
    const std::string a = group("a"), b = group("b");
    EXPECT_EQ(error_text([&] { call(groups_member->remove("nope")); }), "group not found: nope");
    EXPECT_EQ(error_text([&] { call(groups_member->delete_many({a, "nope", b})); }), "group not found: nope");
    EXPECT_EQ(count("group", "id = '" + a + "'"), "0");
    EXPECT_EQ(call(groups_member->remove(b)), (json{{"deleted", 1}}));
}

}  // namespace
}  // namespace velmora::test
