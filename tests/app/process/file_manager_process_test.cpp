// The file manager of the real program over its socket, on a real sshd and
// vsftpd: transfers that fail at once each answer as their own.
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "remote/ftp_peers.hpp"
#include "sshd_device.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace file_manager_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kPassword = "pw-Files-7Qd";

class FileManagerProcess : public SshdProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        if (!Vsftpd::available()) GTEST_SKIP() << "vsftpd is not installed";
    }
    static json envelope(const HttpAnswer& a) {
        auto e = json::parse(a.body, nullptr, false);
        return e.is_discarded() ? json{{"status", a.status}, {"body", a.body}} : e;
    }
    // A plain FTP device on `port` that logs in anonymously; its id.
    static std::string ftp_device(std::uint16_t port) {
        json device{{"id", ""}, {"name", "ftp"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
        auto saved = envelope(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()));
        const std::string id = saved["data"]["device"]["id"];
        auto full = envelope(http_call(verb::get, "/device/" + id + "/with_config"))["data"];
        full["config_ftp"]["base"]["port"] = port;
        full["config_ftp"]["base"]["username"] = "anonymous";
        full["config_ftp"]["base"]["password"] = "";
        full["config_ftp"]["security"] = 0;
        EXPECT_EQ(envelope(http_call(verb::post, "/device/update_with_config", full.dump()))["code"], 200);
        return id;
    }
    // Opens a remote pane and gives its client-transfer id.
    static std::string open(NodeClient& c, const std::string& session, json request) {
        c.emit(term_msg(40, session, std::move(request)));
        auto opened = c.wait_msg(40, session, std::chrono::seconds(30));
        if (!opened) {
            ADD_FAILURE() << "no open of " << session << ": " << json(c.payloads(51, session)).dump();
            return {};
        }
        return (*opened)["msg"]["payload"]["clientTransferId"];
    }
};

// Four transfers that fail, sent together: a missing source and a target
// folder that cannot be written, over SFTP and over FTP. Each failure comes
// on its request's session and names the side its 55 named.
TEST_F(FileManagerProcess, FailingTransfersAtOnceEachNameTheirOwnSide) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server\n"
              "Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n",
              kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    Vsftpd ftpd(0);
    ASSERT_TRUE(ftpd.ready());
    launch_trusting(sshd);
    ASSERT_FALSE(HasFailure());

    const std::string ssh_id = sshd_device(sshd, "sftp", kPassword);
    const std::string ftp_id = ftp_device(ftpd.port());
    const fs::path local = root / "local";
    fs::create_directories(local);
    std::ofstream(local / "a.txt") << "payload";

    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    const std::string local_id = open(c, "pane-local", {{"deviceId", "000000"}});
    const std::string sftp = open(c, "pane-sftp", {{"deviceId", ssh_id}});
    const std::string ftp = open(c, "pane-ftp", {{"deviceId", ftp_id}, {"protocol", 7}});
    ASSERT_FALSE(local_id.empty() || sftp.empty() || ftp.empty());
    ASSERT_NE(sftp, ftp);

    struct Case {
        std::string name;
        std::string source_path, source;
        std::string target_path, target;
        std::string error;  // a piece of the failure's text
    };
    const std::vector<Case> cases = {
        {"sftp-missing-source", sshd.dir().string(), sftp, local.string(), local_id,
         "sftp transfer source entry not found: a.txt"},
        // Root may write anywhere but in /proc.
        {"sftp-unwritable-target", local.string(), local_id, "/proc", sftp, "sftp open_write: /proc/"},
        {"ftp-missing-source", "/pub", ftp, local.string(), local_id, "sftp transfer source entry not found: a.txt"},
        // The anonymous root of vsftpd is not the anonymous user's to write.
        {"ftp-unwritable-target", local.string(), local_id, "/", ftp, "ftp stor failed: Invalid response: [553]"},
    };
    std::vector<json> sent;
    for (const auto& k : cases) {
        sent.push_back(term_msg(49, "req-" + k.name,
                                json{{"names", {"a.txt"}}, {"sourcePath", k.source_path}, {"targetPath", k.target_path},
                                     {"sideSessionId", "side-" + k.name}, {"sourceClientTransferId", k.source},
                                     {"targetClientTransferId", k.target}}));
    }
    c.emit_together(sent);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto failed = c.wait_msg(51, "req-" + k.name, std::chrono::seconds(30));
        ASSERT_TRUE(failed);
        const auto& error = (*failed)["msg"]["payload"];
        EXPECT_NE(error["message"].get<std::string>().find(k.error), std::string::npos) << error;
        EXPECT_EQ(error["clientTransferId"], k.target) << error;
        // The transfer's own events named that same side.
        const auto started = c.payloads(55, "side-" + k.name);
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.front()["clientTransferId"], error["clientTransferId"]);
        EXPECT_TRUE(c.payloads(51, "side-" + k.name).empty());
        EXPECT_TRUE(c.payloads(49, "side-" + k.name).empty());
    }
    // One failure each, nothing written.
    for (const auto& k : cases) EXPECT_EQ(c.payloads(51, "req-" + k.name).size(), 1u) << k.name;
    EXPECT_FALSE(fs::exists("/proc/a.txt"));
    EXPECT_FALSE(fs::exists(ftpd.root() / "a.txt"));
}

}  // namespace file_manager_process_test
}  // namespace velmora::test
