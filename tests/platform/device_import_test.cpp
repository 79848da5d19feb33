// Device import through the services on a real app.db: preview marks the
// endpoints already stored, apply saves the rest with an SSH profile each and
// links the jump hosts they name.
#include <gtest/gtest.h>

#include <map>

#include "inventory_fixture.hpp"
#include "platform/service/service_device_import.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace device_import_test {

class DeviceImportTest : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        importer = app.require<DeviceImportService>();
        ssh = app.require<ConfigSshService>();
    }

    // A device stored with the SSH port given, or, without one, past the
    // service so that it has no SSH profile at all.
    std::string stored(std::string name, std::string host, std::optional<std::uint16_t> ssh_port) {
        if (!ssh_port) {
            auto d = device(std::move(name), std::move(host));
            d.id = id_factory::uuid();
            return run(app.require<DeviceDao>()->insert(d)).read()->id;
        }
        ReqDevice req{device(std::move(name), std::move(host))};
        req.config_ssh = entity::config_ssh::make_default();
        req.config_ssh->base = base(*ssh_port, "root", std::nullopt);
        return run(devices->save_with_config(req)).device.id;
    }

    std::vector<DeviceImportItem> preview(ImportSource source, std::string content) {
        return run(importer->preview({static_cast<std::int16_t>(source), std::move(content)}));
    }
    RespDeviceImportApply apply(std::vector<DeviceImportItem> items) {
        return run(importer->apply({std::move(items)}));
    }

    // name -> (host, SSH base, jump device id or "-"), of every stored device.
    struct Stored {
        std::string host;
        entity::ConfigTermBase base;
        std::string jump;
        std::string group;
    };
    std::map<std::string, Stored> inventory() {
        std::map<std::string, Stored> out;
        for (const auto& resp : run(devices->select_all_with_config())) {
            Stored s{resp.device.host, {}, "-", resp.group_id.value_or("-")};
            if (resp.config_ssh) {
                s.base = entity::get_base(*resp.config_ssh);
                s.jump = resp.config_ssh->jump_device_id.value_or("-");
            }
            out[resp.device.name] = s;
        }
        return out;
    }
    std::string id_of(const std::string& name) {
        return RawDb(file).one("SELECT id FROM device WHERE name = '" + name + "'");
    }

    std::shared_ptr<DeviceImportService> importer;
    std::shared_ptr<ConfigSshService> ssh;
};

// A client configuration as people keep them: a global section, wildcard
// blocks, `=` forms, quoted values, Match and Include lines, garbage, and
// jump hosts named by alias, by host, by nothing stored and by itself.
constexpr std::string_view kClientConfig =
    "# kept by hand\n"
    "Include ~/.ssh/conf.d/*\n"
    "Host *\n"
    "    ServerAliveInterval 60\n"
    "    User nobody\n"
    "\n"
    "Host bastion\n"
    "    HostName Bastion.Example.com\n"
    "    User ops\n"
    "    Port 2200\n"
    "\n"
    "Host web-*\n"
    "    User www\n"
    "\n"
    "Host web1 web1-alias\n"
    "    HostName=10.0.0.11\n"
    "    User \"deploy\"\n"
    "    ProxyJump ops@bastion:2200,core-jump\n"
    "\r\n"
    "Host db\r\n"
    "    HostName = \"10.0.0.21\"\r\n"
    "    Port=5022\r\n"
    "    ProxyJump none\r\n"
    "Match host db\n"
    "    User dba\n"
    "stray-garbage-line\n"
    "\n"
    "Host cache\n"
    "    HostName 10.0.0.31\n"
    "    ProxyJump Bastion.Example.com\n"
    "Host lonely\n"
    "    HostName 10.0.0.35\n"
    "    ProxyJump ghost\n"
    "Host self\n"
    "    HostName 10.0.0.41\n"
    "    ProxyJump self\n";

TEST_F(DeviceImportTest, a_client_configuration_is_previewed_then_applied_with_its_jump_hosts) {
    stored("old-db", " 10.0.0.21 ", 5022);
    stored("old-bastion", "BASTION.example.COM", std::nullopt);  // counts on port 22

    auto items = preview(ImportSource::SshConfig, std::string(kClientConfig));
    std::vector<std::tuple<std::string, std::string, int, std::string, std::string, bool>> seen;
    for (const auto& i : items)
        seen.emplace_back(i.name, i.host, i.port, i.username.value_or("-"), i.jump_name.value_or("-"), i.exists);
    // `Host *` comes first, so its user is every host's; the Match block lends nothing.
    EXPECT_EQ(seen, (decltype(seen){
                        {"bastion", "Bastion.Example.com", 2200, "nobody", "-", false},
                        {"web1", "10.0.0.11", 22, "nobody", "bastion", false},
                        {"web1-alias", "10.0.0.11", 22, "nobody", "bastion", false},
                        {"db", "10.0.0.21", 5022, "nobody", "-", true},
                        {"cache", "10.0.0.31", 22, "nobody", "Bastion.Example.com", false},
                        {"lonely", "10.0.0.35", 22, "nobody", "ghost", false},
                        {"self", "10.0.0.41", 22, "nobody", "self", false},
                    }));

    LogCapture log;
    auto counts = apply(items);
    EXPECT_EQ(json::to_text(counts), R"({"imported":6,"skipped":1,"jump_linked":3})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[device] 导入完成 imported=6 skipped=1 jump_linked=3"});

    auto now = inventory();
    ASSERT_EQ(now.size(), 8u);
    const std::string bastion = id_of("bastion");
    EXPECT_EQ(now["web1"].jump, bastion);   // by name
    EXPECT_EQ(now["web1-alias"].jump, bastion);
    EXPECT_EQ(now["cache"].jump, bastion);  // by host, exactly
    EXPECT_EQ(now["lonely"].jump, "-");
    EXPECT_EQ(now["self"].jump, "-");
    EXPECT_EQ(now["bastion"].host, "Bastion.Example.com");
    EXPECT_EQ(now["bastion"].base.port, 2200);
    EXPECT_EQ(now["bastion"].base.username, "nobody");
    EXPECT_EQ(now["bastion"].base.term, "");
    EXPECT_FALSE(now["bastion"].base.password);
    for (const char* name : {"bastion", "web1", "web1-alias", "cache", "lonely", "self"})
        EXPECT_EQ(now[name].group, "000000") << name;
    // One SSH profile per device that has one (old-bastion has none): the
    // jump links updated the profiles in place.
    EXPECT_EQ(count("config_ssh"), "7");

    // A second round finds every endpoint stored and writes nothing.
    items = preview(ImportSource::SshConfig, std::string(kClientConfig));
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](auto& i) { return i.exists; }));
    EXPECT_EQ(json::to_text(apply(items)), R"({"imported":0,"skipped":7,"jump_linked":0})");
    EXPECT_EQ(count("device"), "8");
}

TEST_F(DeviceImportTest, a_termius_export_imports_its_ssh_rows) {
    stored("old-bastion", "bastion.example.com", std::nullopt);
    const std::string csv =
        "\xEF\xBB\xBFLabel,Hostname/IP,Port,Username,Protocol,Tags\r\n"
        "Old bastion, Bastion.Example.com ,22,root,ssh,prod\r\n"
        "\"Edge, west\",edge-w.example.com,+2022,admin,SSH,\r\n"
        "Switch,10.0.1.1,23,cisco,telnet,\r\n"
        ",10.0.1.9,,,,\r\n"
        "No host,,22,x,ssh,\r\n";
    auto items = preview(ImportSource::TermiusCsv, csv);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].exists);
    EXPECT_EQ(items[1], (DeviceImportItem{"Edge, west", "edge-w.example.com", 2022, "admin", std::nullopt, false}));
    EXPECT_EQ(items[2], (DeviceImportItem{"10.0.1.9", "10.0.1.9", 22, std::nullopt, std::nullopt, false}));

    // The flags the UI sends back are not read, and the stored endpoints are
    // taken once: the same new endpoint twice in one request is saved twice.
    items[0].exists = false;
    items[1].exists = true;
    items.push_back(items[1]);
    EXPECT_EQ(json::to_text(apply(items)), R"({"imported":3,"skipped":1,"jump_linked":0})");
    EXPECT_EQ(count("device", "host = 'edge-w.example.com'"), "2");
    EXPECT_EQ(count("device"), "4");
}

TEST_F(DeviceImportTest, jump_links_need_a_match_other_than_the_device_and_an_ssh_profile) {
    const std::string hop = stored("hop", "10.1.0.1", 22);
    const std::string bare = stored("bare", "10.1.0.2", std::nullopt);
    const std::string with_profile = stored("edge", "10.1.0.3", 22);
    auto jump_to = [](std::string jump) {
        return DeviceImportItem{"x", "h", 22, std::nullopt, std::move(jump), false};
    };
    EXPECT_EQ(run(importer->link_jumps({{jump_to("hop"), bare}, {jump_to(" hop "), with_profile}})), 1);
    EXPECT_FALSE(ssh->get_by_device_id(bare));
    EXPECT_EQ(ssh->get_by_device_id(with_profile)->read()->jump_device_id, hop);
    EXPECT_EQ(run(importer->link_jumps({{jump_to(""), with_profile}, {jump_to("edge"), with_profile}})), 0);
    EXPECT_EQ(ssh->get_by_device_id(with_profile)->read()->jump_device_id, hop);
}

TEST_F(DeviceImportTest, sources_that_cannot_be_read_fail_without_items) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("USERPROFILE");
    struct Case {
        std::int16_t source;
        std::string content;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {1, " \n\t", (dir / ".ssh" / "config").string() + " not found on this machine"},
             {2, "Host a\n", "PuTTY import is only supported on Windows"},
             {3, "", "Xshell import is only supported on Windows"},
             {4, "  \r\n ", "paste the CSV content exported from Termius first"},
             {9, "Host a\n", "unknown import source: 9"},
             {-1, "", "unknown import source: -1"},
         }) {
        EXPECT_EQ(error_text([&] { run(importer->preview({c.source, c.content})); }), c.message) << c.source;
    }
    // A blank paste reads the user's own configuration file.
    std::filesystem::create_directories(dir / ".ssh");
    std::ofstream(dir / ".ssh" / "config") << "Host mine\n  HostName 10.2.0.1\n";
    auto items = run(importer->preview({1, "   "}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].host, "10.2.0.1");
    EXPECT_EQ(count("device"), "0");
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(DeviceImportTest, a_refused_item_ends_the_apply_and_leaves_no_partial_device) {
    struct Case {
        const char* what;
        const char* trigger;  // makes the table refuse the row of device "bad"
    };
    const std::vector<Case> cases{
        {"device row refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON device WHEN NEW.name = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'row refused'); END"},
        {"its SSH profile refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON config_ssh "
         "WHEN (SELECT name FROM device WHERE id = NEW.device_id) = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'row refused'); END"},
    };
    const std::string hop = stored("hop", "10.3.0.1", 22);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        const std::string n = std::to_string(k);
        RawDb(file).exec(cases[k].trigger);
        std::vector<DeviceImportItem> items{
            {"good" + n, "10.3.1." + n, 22, "root", "hop", false},
            {"bad", "10.3.2." + n, 22, "root", std::nullopt, false},
            {"never" + n, "10.3.3." + n, 22, std::nullopt, std::nullopt, false},
        };
        EXPECT_NE(error_text([&] { apply(items); }).find("row refused"), std::string::npos);
        RawDb(file).exec("DROP TRIGGER refuse");

        // The device before it stays whole; its jump host is not linked.
        auto now = inventory();
        ASSERT_TRUE(now.contains("good" + n));
        EXPECT_EQ(now["good" + n].base.port, 22);
        EXPECT_EQ(now["good" + n].jump, "-");
        EXPECT_FALSE(now.contains("bad") || now.contains("never" + n));
        EXPECT_EQ(count("device"), std::to_string(k + 2));
        EXPECT_EQ(count("config_ssh"), std::to_string(k + 2));
        EXPECT_EQ(count("group_2_device"), std::to_string(k + 2));
        EXPECT_EQ(run(links->find_all()).size(), k + 2);
        EXPECT_EQ(run(ssh->find_all()).size(), k + 2);
    }
}

}  // namespace
}  // namespace velmora::test
