#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "platform/service/service_device_import.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace device_import_parse_test {

using Import = DeviceImportService;

DeviceImportItem item(std::string name, std::string host, std::uint16_t port,
                      std::optional<std::string> user = std::nullopt, std::optional<std::string> jump = std::nullopt) {
    return {std::move(name), std::move(host), port, std::move(user), std::move(jump), false};
}

// A realistic client configuration: global section, wildcard blocks, `=`
// forms, quoted values, ProxyJump chains, Match/Include lines and garbage.
constexpr std::string_view kSshConfig =
    "# global defaults\r\n"
    "ServerAliveInterval 30\r\n"
    "User nobody\r\n"
    "Include ~/.ssh/config.d/*\n"
    "\n"
    "Host *\n"
    "    IdentityFile ~/.ssh/id_ed25519\n"
    "    User everyone\n"
    "\n"
    "Host web\n"
    "    HostName 10.0.0.5\n"
    "    User deploy\n"
    "    Port 2222\n"
    "\n"
    "Host bastion jump-alias\n"
    "  hostname=\"bastion.example.com\"\n"
    "  USER = \"ops\"\n"
    "  port=+22\n"
    "\n"
    "Host web-* db-?\n"
    "  User ignored\n"
    "\n"
    "Host db1\n"
    "\tHostName\tdb1.internal\n"
    "\tProxyJump ops@bastion:2200,second-hop\n"
    "\tPort 70000\n"
    "Match host db1 exec \"true\"\n"
    "\tUser matched\n"
    "this-line-is-garbage\n"
    "= no key at all\n"
    "Host db2\n"
    "  Port -1\n"
    "  ProxyJump none\n"
    "  HostName \"\"\n"
    "Host db3\n"
    "  Port 22 # comment\n"
    "  ProxyJump  , other\n"
    "  User a=b\n"
    "Host db1\n";

TEST(SshConfigImport, reads_host_blocks_and_skips_patterns_and_garbage) {
    auto items = Import::parse_ssh_config(kSshConfig);
    // The global user comes before every block's; Port 70000 and "22 #
    // comment" are no ports, so no block sets one; "none" keeps db2 direct.
    std::vector<DeviceImportItem> want = {
        item("web", "10.0.0.5", 2222, "nobody"),
        item("bastion", "bastion.example.com", 22, "nobody"),
        item("jump-alias", "bastion.example.com", 22, "nobody"),
        item("db1", "db1.internal", 22, "nobody", "bastion"),
        item("db2", "db2", 22, "nobody"),
        item("db3", "db3", 22, "nobody"),
        item("db1", "db1.internal", 22, "nobody", "bastion"),
    };
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(items[i], want[i]) << i;
}

TEST(SshConfigImport, edge_cases_of_single_blocks) {
    struct Case {
        const char* config;
        std::vector<DeviceImportItem> want;
    };
    for (const auto& c : std::vector<Case>{
             {"", {}},
             {"Host a b c\n", {item("a", "a", 22), item("b", "b", 22), item("c", "c", 22)}},
             {"Host web-* plain !not\n", {item("plain", "plain", 22)}},
             {"HOSTNAME x\nHost q\n  Port 0\n", {item("q", "x", 0)}},
             {"Host q\n  HostName %h%%%x.%h\n", {item("q", "q%%x.q", 22)}},
             {"Host * !q\n  Port 2\nHost q r\n  Port 3\n", {item("q", "q", 3), item("r", "r", 2)}},
             {"Host q\n  ProxyJump root@[::1]\n", {item("q", "q", 22, std::nullopt, "[")}},
             {"Host q\n  ProxyJump @:22\n", {item("q", "q", 22)}},
             {"Host\"\"\nHost \"quoted\"\n", {item("quoted", "quoted", 22)}},
             {"Host last", {item("last", "last", 22)}},
         }) {
        EXPECT_EQ(Import::parse_ssh_config(c.config), c.want) << c.config;
    }
}

TEST(CsvImport, splits_cells_with_quotes) {
    struct Case {
        std::string line;
        std::vector<std::string> cells;
    };
    for (const auto& c : std::vector<Case>{
             {"a,b,c", {"a", "b", "c"}},
             {",,", {"", "", ""}},
             {"", {""}},
             {R"("a ""quoted"" word",x)", {R"(a "quoted" word)", "x"}},
             {R"("with, comma", y )", {"with, comma", " y "}},
             {R"(ab"c,d"e)", {"abc,de"}},
             {R"("unclosed, rest)", {"unclosed, rest"}},
             {R"(a,"")", {"a", ""}},
         }) {
        EXPECT_EQ(Import::split_csv_row(c.line), c.cells) << c.line;
    }
}

TEST(CsvImport, reads_termius_rows_by_header) {
    const std::string csv =
        "\n\xEF\xBB\xBF Label , Hostname/IP,Port,Username,Protocol\r\n"
        "Web,web01.example.com,2222,deploy,ssh\r\n"
        ",10.0.0.9,,,\r\n"
        "Router,10.0.0.1,23,admin,telnet\r\n"
        "\"Db, primary\",\" db.example.com \",abc,\"\",SSH\r\n"
        "   \r\n"
        "NoHost,,22,x,ssh\r\n"
        "Short,short.example.com\r\n"
        "Broken,\"broken.example.com,22,root,ssh\r\n";
    std::vector<DeviceImportItem> want = {
        item("Web", "web01.example.com", 2222, "deploy"),
        item("10.0.0.9", "10.0.0.9", 22),
        item("Db, primary", "db.example.com", 22),
        item("Short", "short.example.com", 22),
        // An unclosed quote takes the rest of the line into the cell.
        item("Broken", "broken.example.com,22,root,ssh", 22),
    };
    EXPECT_EQ(Import::parse_termius_csv(csv), want);
}

TEST(CsvImport, without_a_host_column_nothing_is_read) {
    EXPECT_TRUE(Import::parse_termius_csv("Label,Address,Port\nweb,10.0.0.1,22\n").empty());
    EXPECT_TRUE(Import::parse_termius_csv("  \n\n").empty());
    EXPECT_TRUE(Import::parse_termius_csv("").empty());
    // Only the header: no rows.
    EXPECT_TRUE(Import::parse_termius_csv("Hostname/IP\n").empty());
}

TEST(ImportEndpoints, keys_are_trimmed_and_lower_cased) {
    EXPECT_EQ(Import::endpoint_key(" Web01 ", 22), "web01:22");
    EXPECT_EQ(Import::endpoint_key("\u00a0ÄBC.example", 2222), "äbc.example:2222");
    EXPECT_EQ(Import::endpoint_key("h", 0), "h:0");
}

TEST(ImportSources, windows_only_sources_fail_here) {
    EXPECT_EQ(error_text([] { Import::read_putty_sessions(); }), "PuTTY import is only supported on Windows");
    EXPECT_EQ(error_text([] { Import::read_xshell_sessions(); }), "Xshell import is only supported on Windows");
}

TEST(ImportSources, local_config_comes_from_the_home_folder) {
    auto home = std::filesystem::temp_directory_path() / ("velmora-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".ssh");
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", home.c_str(), 1);

    EXPECT_EQ(error_text([] { Import::read_local_ssh_config(); }),
              (home / ".ssh" / "config").string() + " not found on this machine");
    std::ofstream(home / ".ssh" / "config") << "Host here\n";
    EXPECT_EQ(Import::read_local_ssh_config(), "Host here\n");

    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    std::filesystem::remove_all(home);
}

TEST(ImportRecords, request_forms) {
    auto preview = json::from_text<ReqDeviceImportPreview>(R"({"source":4})");
    EXPECT_EQ(preview.source, 4);
    EXPECT_EQ(preview.content, "");
    auto apply = json::from_text<ReqDeviceImportApply>(R"({"items":[{"name":"a","host":"h","port":22}]})");
    ASSERT_EQ(apply.items.size(), 1u);
    EXPECT_FALSE(apply.items[0].exists);
    EXPECT_EQ(error_text([] { json::from_text<ReqDeviceImportApply>(R"({"items":[{"name":"a","port":22}]})"); }),
              "missing field `host` at line 1 column 32");
    EXPECT_EQ(json::to_text(RespDeviceImportApply{1, 2, 3}), R"({"imported":1,"skipped":2,"jump_linked":3})");
    EXPECT_EQ(json::to_text(item("a", "h", 22)),
              R"({"name":"a","host":"h","port":22,"username":null,"jump_name":null,"exists":false})");
}

}  // namespace
}  // namespace velmora::test
