#include <gmock/gmock.h>

#include "base/service/ai_crud_service.hpp"
#include "core/entity/term_base.hpp"
#include "service_fixture.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace ai_crud_access_test {

using nlohmann::json;
using service_ai_crud::AiCrudRegistry;

class AiCrudAccess : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build_services();
        registry.wire(app, ai_crud_entries());
    }
    json call(boost::asio::awaitable<json> task) { return run(std::move(task)); }
    template <class F>
    std::string refused(F&& task) {
        return error_text([&] { run(task()); });
    }
    std::shared_ptr<AiCrud> handler(std::string_view name) { return registry.handler(name); }

    AiCrudRegistry registry;
};

TEST_F(AiCrudAccess, every_exposed_table_is_found_by_name) {
    struct Expected {
        const char* entity;
        int notify;
        std::size_t fields;
        std::vector<std::string> hidden;
    };
    const std::vector<Expected> table{
        {"account_token", 26, 2, {"token"}},
        {"ai_chat_2_project", 33, 3, {}},
        {"ai_file_change", 29, 9, {}},
        {"ai_mcp_server", 13, 12, {"env", "headers"}},
        {"ai_plan_run", 23, 8, {}},
        {"ai_plan_task", 23, 14, {}},
        {"ai_project", 19, 4, {}},
        {"ai_skill", 12, 5, {}},
        {"command_allow", 27, 6, {}},
        {"command_rule", 24, 6, {}},
        {"config", 3, 64, {"redis_password", "notify_webhook_url", "notify_webhook_extra"}},
        {"config_ftp", 1, 5, {}},
        {"config_key_pair", 7, 6, {"private_key", "passphrase", "certificate"}},
        {"config_rdp", 1, 15, {}},
        {"config_serial", 1, 7, {}},
        {"config_snmp", 1, 8, {"community"}},
        {"config_ssh", 1, 13, {"passphrase", "keyboard_interactive_answers"}},
        {"config_telnet", 1, 16, {}},
        {"device", 1, 7, {}},
        {"group", 2, 2, {}},
        {"group_2_device", 1, 3, {}},
        {"job_device", 9, 6, {}},
        {"job_device_2_indicator", 9, 5, {}},
        {"job_discover", 25, 9, {}},
        {"job_indicator", 10, 19, {}},
        {"job_indicator_alert", 35, 16, {}},
        {"known_host", 6, 6, {}},
        {"port_forward", 8, 10, {}},
        {"snippet", 16, 6, {}},
    };
    const auto& handlers = registry.handlers();
    ASSERT_EQ(handlers.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& h = *handlers[i];
        EXPECT_EQ(h.entity(), table[i].entity);
        EXPECT_EQ(h.notify_entity_type(), table[i].notify) << table[i].entity;
        EXPECT_EQ(h.fields().size(), table[i].fields) << table[i].entity;
        std::vector<std::string> hidden;
        for (const auto& f : h.fields())
            if (f.hidden) hidden.emplace_back(f.name);
        EXPECT_EQ(hidden, table[i].hidden) << table[i].entity;
    }
}

TEST_F(AiCrudAccess, descriptors_name_fields_and_types_as_declared) {
    auto text = [](std::span<const AiFieldMeta> fields) {
        std::string out;
        for (const auto& f : fields) out += std::string(f.name) + ":" + std::string(f.ty) + (f.hidden ? "!" : "") + ";";
        return out;
    };
    EXPECT_EQ(text(handler("device")->fields()),
              "id:String;name:String;host:String;r#type:i8;os_type:i16;profile:Option < String >;updated_at:i64;");
    EXPECT_EQ(text(handler("config_ssh")->fields()),
              "id:String;base:JsonValue;use_gssapi:bool;device_id:String;use_ssh_agent:bool;share_session:bool;"
              "config_key_pair_id:String;passphrase:Option < String >!;agent_key_id:Option < String >;"
              "jump_device_id:Option < String >;shell_idle_timeout_seconds:i64;preferred_auth_method:Option < i8 >;"
              "keyboard_interactive_answers:Option < JsonValue >!;");
}

TEST_F(AiCrudAccess, row_forms_hide_secrets) {
    entity::account_token::Model token{};
    token.id = "t1";
    token.token = "secret-token";
    EXPECT_EQ(service_ai_crud::to_ai_row(token), (json{{"id", "t1"}, {"token", nullptr}}));

    auto ssh = entity::config_ssh::make_default();
    ssh.id = "s1";
    ssh.base["password"] = "pw";
    ssh.base["username"] = "root";
    ssh.passphrase = "phrase";
    ssh.keyboard_interactive_answers = json::array({"a1"});
    auto row = service_ai_crud::to_ai_row(ssh);
    EXPECT_TRUE(row["passphrase"].is_null());
    EXPECT_TRUE(row["keyboard_interactive_answers"].is_null());
    EXPECT_TRUE(row["base"]["password"].is_null());
    EXPECT_EQ(row["base"]["username"], "root");
    EXPECT_EQ(row["base"]["port"], 22);
    EXPECT_EQ(row.dump().find("pw\""), std::string::npos);

    auto plain = snippet("p1", "disk", "df -h");
    EXPECT_EQ(service_ai_crud::to_ai_row(plain), form(plain));
}

TEST_F(AiCrudAccess, snippets_are_read_written_and_paged) {
    auto snippets = handler("snippet");
    auto stored = call(snippets->insert(form(snippet("", "disk", "df -h"))));
    const std::string id = stored["id"];
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(call(snippets->get(id)), stored);

    auto updated = call(snippets->update(json{{"id", id}, {"name", "disk usage"}}));
    EXPECT_EQ(updated["name"], "disk usage");
    EXPECT_EQ(updated["command"], "df -h");

    auto batch = call(snippets->insert_many({form(snippet("b", "web logs")), form(snippet("", "db check"))}));
    ASSERT_EQ(batch["ids"].size(), 2u);
    EXPECT_EQ(batch["ids"][0], "b");
    EXPECT_EQ(batch["inserted"], 2);

    auto page = call(snippets->list(0, 2, std::optional<std::string>("LOGS Check")));
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["limit"], 2);
    auto all = call(snippets->list(1, 0, std::nullopt));
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["rows"].size(), 1u);

    EXPECT_EQ(call(snippets->remove(id)), (json{{"deleted", 1}}));
    EXPECT_EQ(refused([&] { return snippets->remove(id); }), "snippet not found: " + id);
    // A batch delete stops at the first unknown id and keeps what it removed.
    const std::string other = batch["ids"][1];
    EXPECT_EQ(refused([&] { return snippets->delete_many({"b", "x", other}); }), "snippet not found: x");
    EXPECT_EQ(refused([&] { return snippets->get("b"); }), "snippet not found: b");
    EXPECT_EQ(call(snippets->delete_many({other})), (json{{"deleted", 1}}));
}

TEST_F(AiCrudAccess, refusals_name_the_entity_and_store_nothing) {
    auto snippets = handler("snippet");
    call(snippets->insert(form(snippet("s1", "one"))));
    struct Case {
        std::function<boost::asio::awaitable<json>()> task;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&] { return snippets->get(" s1"); }, "snippet not found:  s1"},
        {[&] { return snippets->update(json{{"name", "x"}}); }, "snippet update requires id"},
        {[&] { return snippets->update(json{{"id", 0}}); }, "snippet update requires id"},
        {[&] { return snippets->update(json::array({"s1"})); }, "snippet update requires id"},
        {[&] { return snippets->update(json{{"id", "nope"}}); }, "snippet not found: nope"},
        {[&] { return snippets->update(json{{"id", "s1"}, {"sort", "high"}}); },
         "invalid type: string \"high\", expected i16"},
        {[&] { return snippets->insert(json{{"name", "half"}}); }, "missing field `command`"},
        {[&] { return snippets->insert_many({}); }, "snippet insert rows is empty"},
        {[&] { return snippets->insert_many({form(snippet("n1", "fine")), json{{"id", "n2"}}}); },
         "missing field `name`"},
        {[&] { return snippets->delete_many({}); }, "snippet delete ids is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.task), c.message);
    EXPECT_EQ(RawDb(file).column("SELECT name FROM snippet ORDER BY id"), std::vector<std::string>{"one"});
}

TEST_F(AiCrudAccess, hidden_secrets_survive_an_update_that_sends_them_back_null) {
    auto pairs = handler("config_key_pair");
    entity::config_key_pair::Model pair{};
    pair.id = "k1";
    pair.name = "deploy";
    pair.private_key = "PRIVATE";
    pair.passphrase = "phrase";
    call(pairs->insert(form(pair)));

    auto shown = call(pairs->get("k1"));
    EXPECT_TRUE(shown["private_key"].is_null());
    shown["name"] = "deploy key";
    call(pairs->update(shown));
    auto kept = run(app.require<ConfigKeyPairService>()->find_by_id("k1"))->get();
    EXPECT_EQ(kept.name, "deploy key");
    EXPECT_EQ(kept.private_key, "PRIVATE");
    EXPECT_EQ(kept.passphrase, "phrase");
    EXPECT_THAT(RawDb(file).one("SELECT private_key FROM config_key_pair"), ::testing::StartsWith("enc1:"));

    call(pairs->update(json{{"id", "k1"}, {"private_key", "NEW"}}));
    EXPECT_EQ(run(app.require<ConfigKeyPairService>()->find_by_id("k1"))->get().private_key, "NEW");
}

TEST_F(AiCrudAccess, a_nested_secret_survives_a_base_sent_back_without_it) {
    auto profiles = handler("config_ssh");
    auto ssh = entity::config_ssh::make_default();
    ssh.id = "p1";
    ssh.device_id = "d1";
    ssh.base["username"] = "root";
    ssh.base["password"] = "pw";
    call(profiles->insert(form(ssh)));

    auto stored = [&] { return run(app.require<ConfigSshService>()->find_by_id("p1"))->get(); };
    // The row form sent back as received, and a base that leaves the password out.
    call(profiles->update(call(profiles->get("p1"))));
    EXPECT_EQ(stored().base["password"], "pw");
    call(profiles->update(json{{"id", "p1"}, {"base", {{"port", 2222}, {"term", "xterm"}, {"username", "admin"}}}}));
    EXPECT_EQ(stored().base["password"], "pw");
    EXPECT_EQ(stored().base["port"], 2222);
    EXPECT_EQ(stored().base["username"], "admin");
    // A new password given explicitly replaces the stored one.
    call(profiles->update(json{{"id", "p1"}, {"base", {{"port", 22}, {"term", ""}, {"password", "new"}}}}));
    EXPECT_EQ(stored().base["password"], "new");
}

TEST_F(AiCrudAccess, the_local_device_is_readable_but_not_listed) {
    auto devices = handler("device");
    EXPECT_EQ(call(devices->get("000000"))["name"], "Local");
    EXPECT_EQ(call(devices->list(0, 20, std::nullopt))["total"], 0);
}

}  // namespace
}  // namespace velmora::test
