// Owner and group names of a device: the parser's table, and the load at a
// session's first open over a headless shell on a real sshd, read back
// through GET "/sftp/identity/map/{device_id}" of the running server.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "sftp_routes_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace sftp_identity_test {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(SftpIdentityParse, lines_give_an_id_and_a_name_or_nothing) {
    using Parsed = std::optional<std::pair<std::uint32_t, std::string>>;
    struct Case {
        const char* line;
        Parsed expected;
    } cases[] = {
        {"  1000:alice  ", std::pair{1000u, std::string("alice")}},
        {"+5:x", std::pair{5u, std::string("x")}},
        {"1000:a:b", std::pair{1000u, std::string("a:b")}},
        {"4294967295:max", std::pair{4294967295u, std::string("max")}},
        {"0:root\r", std::pair{0u, std::string("root")}},
        {"1000:", std::nullopt},
        {":alice", std::nullopt},
        {"-1:x", std::nullopt},
        {"+:x", std::nullopt},
        {"++5:x", std::nullopt},
        {"abc:x", std::nullopt},
        {"1 0:x", std::nullopt},
        {"4294967296:x", std::nullopt},
        {"99999999999999999999:x", std::nullopt},
        {"no colon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SftpIdentityService::parse_id_name_line(c.line), c.expected);
    }
}

TEST(SftpIdentityParse, output_splits_at_the_first_three_dashes) {
    using Map = std::unordered_map<std::uint32_t, std::string>;
    struct Case {
        const char* name;
        const char* output;
        Map users;
        Map groups;
    } cases[] = {
        {"users then groups", "0:root\n1000:alice\n---\n0:root\n100:users\n", {{0, "root"}, {1000, "alice"}},
         {{0, "root"}, {100, "users"}}},
        {"no separator", "0:root\n1000:alice\n", {}, {}},
        {"the later name wins", "1:a\n1:b\n---\n2:c\n2:d", {{1, "b"}}, {{2, "d"}}},
        {"first dashes inside a name", "1:a---b\n2:c\n---\n3:d\n", {{1, "a"}}, {{2, "c"}, {3, "d"}}},
        {"bad lines skipped", "x\n-1:x\n:x\n1000:\n4294967296:x\n7:ok\n---\n", {{7, "ok"}}, {}},
        {"separator alone", "---", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto maps = SftpIdentityService::parse_identity_output(c.output);
        EXPECT_EQ(maps.uid_to_name, c.users);
        EXPECT_EQ(maps.gid_to_name, c.groups);
    }
}

TEST(SftpIdentityParse, the_command_is_fixed_and_prints_the_databases) {
    const auto& cmd = SftpIdentityService::kIdentityCommand;
    EXPECT_EQ(cmd.size(), 269u);
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), '\n'), 10);
    EXPECT_NE(cmd.back(), '\n');
    EXPECT_NE(cmd.find("  getent group  | awk"), std::string_view::npos);
}

// "id:name" of `getent <db>`, later lines winning, with decimal keys.
json getent_map(const std::string& db) {
    json out = json::object();
    auto* p = ::popen(("getent " + db).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        std::vector<std::string> f;
        std::size_t at = 0;
        for (auto c = l.find(':'); c != std::string::npos; c = l.find(':', at)) {
            f.push_back(l.substr(at, c - at));
            at = c + 1;
        }
        if (f.size() >= 3 && !f[0].empty()) out[f[2]] = f[0];
    }
    ::pclose(p);
    return out;
}

class SftpIdentityRoutes : public SftpRoutesTest {};

// A socket that only counts what it is sent.
struct CountingSocket : WsSocket {
    std::string id_ = "counting";
    mutable std::atomic<int> sent{0};
    const std::string& id() const override { return id_; }
    bool connected() const override { return true; }
    void emit(std::string_view, std::string_view) const override { ++sent; }
    void emit_binary(std::string_view, std::string_view, std::vector<std::string>) const override { ++sent; }
};

TEST_F(SftpIdentityRoutes, first_open_loads_names_once_and_the_route_returns_them) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    const json empty = {{"uidToName", json::object()}, {"gidToName", json::object()}};
    EXPECT_EQ(get("/sftp/identity/map/" + id), (json{{"code", 200}, {"message", "OK"}, {"data", empty}}));

    LogCapture log;
    NodeClient c(server.port());
    connected(c);
    ASSERT_FALSE(open_session(c, "s1", id).empty());
    json data;
    ASSERT_TRUE(eventually([&] {
        data = get("/sftp/identity/map/" + id)["data"];
        return !data["uidToName"].empty();
    }, 20s));
    EXPECT_EQ(data["uidToName"], getent_map("passwd"));
    EXPECT_EQ(data["gidToName"], getent_map("group"));
    EXPECT_EQ(data["uidToName"][std::to_string(::geteuid())], sshd.user());
    // The load's shell is gone; only the session's channel stays.
    EXPECT_TRUE(eventually([&] { return shells->size() == 0; }));

    // A second session on the device finds the names cached.
    ASSERT_FALSE(open_session(c, "s2", id).empty());
    std::this_thread::sleep_for(300ms);
    std::size_t loads = 0;
    for (const auto& l : log.lines()) loads += l.rfind("[sftp] 加载身份映射完成 device_id: " + id, 0) == 0;
    EXPECT_EQ(loads, 1u);
}

TEST_F(SftpIdentityRoutes, the_local_device_and_a_device_without_ssh_store_nothing_and_load_again) {
    LogCapture log;
    NodeClient c(server.port());
    connected(c);
    ASSERT_FALSE(open_session(c, "l1", "000000").empty());
    ASSERT_TRUE(eventually([&] { return log.count("[sftp] 权限身份映射为空 device_id: 000000") == 1; }));
    EXPECT_EQ(log.count("[sftp] 加载身份映射完成 device_id: 000000, uid: 0, gid: 0"), 0u);
    EXPECT_TRUE(get("/sftp/identity/map/000000")["data"]["uidToName"].empty());

    // A device reached only over FTP has no SSH settings: every open tries
    // again, each time in vain. (FTP sessions are opened elsewhere; their
    // opened event is what the service sees.)
    entity::device::Model bare;
    bare.name = "ftp only";
    bare.host = "127.0.0.1";
    bare.type = 1;
    auto ftp_only = run(devices->insert(std::move(bare))).read()->id;
    auto socket = std::make_shared<CountingSocket>();
    ReqSocketContext open{40, "f1", velmora::json::Value(nlohmann::json{{"data", {{"deviceId", ftp_only}, {"protocol", 7}}}})};
    RespEventSftp opened{RespEventSftp::Opened{RespSftpBase{"", "ftp-client", std::nullopt}}};
    for (int i = 1; i <= 2; ++i) {
        service->send_event(*socket, open, opened);
        ASSERT_TRUE(eventually([&] { return log.count("[sftp] 权限身份映射为空 device_id: " + ftp_only) == std::size_t(i); }));
    }
    EXPECT_FALSE(service->get_identity_maps(ftp_only));
    EXPECT_EQ(socket->sent.load(), 2);

    // An opened event that answers no open request starts nothing.
    ReqSocketContext other{40, "f2", velmora::json::Value(nlohmann::json{{"data", {{"path", "/"}}}})};
    service->send_event(*socket, other, opened);
    EXPECT_EQ(socket->sent.load(), 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count("[sftp] 权限身份映射为空 device_id: "), 0u);
}

}  // namespace
}  // namespace velmora::test
