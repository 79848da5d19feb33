// The file manager over the socket channel, driven by the real npm
// socket.io client: the local disk, SFTP sessions on a real sshd (Debian's
// sftp-server), opening, browsing, changing entries, closing and failures.
#include <gtest/gtest.h>

#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/http_fixture.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/client_transfer_local.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "remote/ssh/handle_ssh.hpp"
#include "ssh_fixture.hpp"
#include "support/error_text.hpp"
#include "support/node_client.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/process_peer.hpp"
#include "support/ws_bridge.hpp"
#include "transfer_cancel_scenario.hpp"

namespace velmora::test {
namespace sftp_file_manager_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSftpServer = "Subsystem sftp /usr/lib/openssh/sftp-server";

class SftpFileManager : public SshTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        SshTest::SetUp();
        char tmpl[] = "/tmp/velmora-sftp-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        // Edit and export copies go to a temporary folder of this test's own:
        // the handler's start clears those of the shared one, under other tests.
        char tmp_tmpl[] = "/tmp/velmora-sftp-tmpdir-XXXXXX";
        tmp = ::mkdtemp(tmp_tmpl);
        const char* tmpdir = std::getenv("TMPDIR");
        saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ws = std::make_shared<WsManager>();
        service = std::make_shared<SftpService>(ws);
        handle = std::make_shared<HandleSftp>(ws, service, devices, configs, factory);
        auth = std::make_shared<HandleSshAuth>(ws, factory);
        run_async(handle->start());
        run_async(auth->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        server.start(nullptr);
    }
    void TearDown() override {
        if (!root.empty()) {
            if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
            else ::unsetenv("TMPDIR");
            fs::remove_all(root);
            // The handler may still be deleting edit folders of closed sessions in it.
            std::error_code ec;
            for (int i = 0; i < 100 && fs::exists(tmp); ++i) fs::remove_all(tmp, ec);
        }
        SshTest::TearDown();
    }

    static json msg(int type, const std::string& session, std::optional<json> data = std::nullopt) {
        return term_msg(type, session, std::move(data));
    }
    // Every message of `type` for `session` seen so far.
    static std::vector<json> all(NodeClient& c, int type, const std::string& session) {
        std::vector<json> out;
        for (const auto& l : c.lines()) {
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == session) {
                out.push_back(l["msg"]["payload"]);
            }
        }
        return out;
    }
    // The payload of the `n`-th message of `type` for `session`, waiting for it.
    static json nth(NodeClient& c, int type, const std::string& session, std::size_t n = 0,
                    std::chrono::milliseconds limit = 15s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto got = all(c, type, session);
            if (got.size() > n) return got[n];
            std::this_thread::sleep_for(5ms);
        }
        return json();
    }
    static void connected(NodeClient& c) {
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    }

    // Opens an SFTP session on `sshd` (its host key trusted beforehand) and
    // gives its client-transfer id.
    std::string open_sftp(NodeClient& c, const std::string& session, const std::string& device_id) {
        c.emit(msg(40, session, json{{"deviceId", device_id}}));
        auto opened = nth(c, 40, session);
        if (opened.is_null()) {
            auto err = nth(c, 51, session, 0, 1ms);
            ADD_FAILURE() << "no open event; error: " << err.dump();
            return {};
        }
        return opened["clientTransferId"];
    }

    std::shared_ptr<WsManager> ws;
    std::shared_ptr<SftpService> service;
    std::shared_ptr<HandleSftp> handle;
    std::shared_ptr<HandleSshAuth> auth;
    ServerFixture server;
    fs::path root, tmp;
    std::optional<std::string> saved_tmpdir;
};

TEST_F(SftpFileManager, local_disk_opens_without_a_session_and_lists_folders) {
    NodeClient c(server.port());
    connected(c);
    c.emit(msg(40, "l1", json{{"deviceId", "000000"}, {"protocol", 7}}));
    auto opened = nth(c, 40, "l1");
    const std::string local = handle->local_client_transfer_id();
    EXPECT_EQ(opened, (json{{"clientTransferId", local}, {"path", ""}}));

    c.emit(msg(42, "l1", json{{"clientTransferId", local}}));
    EXPECT_EQ(nth(c, 42, "l1")["path"], std::getenv("HOME"));

    fs::create_directory(root / "dir");
    std::ofstream(root / "file.txt") << "hello";
    std::ofstream(root / ".hidden") << "";
    fs::create_symlink("dir", root / "link");
    ::chmod((root / "file.txt").c_str(), 0640);
    c.emit(msg(43, "l1", json{{"clientTransferId", local}, {"path", root.string()}}));
    auto entries = nth(c, 43, "l1");
    ASSERT_EQ(nth(c, 53, "l1")["path"], root.string());
    // 53 comes before 43.
    std::vector<int> order;
    for (const auto& l : c.lines()) {
        if (l.contains("msg") && l["msg"]["session_id"] == "l1") order.push_back(l["msg"]["type"]);
    }
    EXPECT_EQ(order, (std::vector<int>{40, 42, 53, 43}));
    EXPECT_EQ(entries["hasParent"], true);
    EXPECT_EQ(entries["parentPath"], root.parent_path().string());
    ASSERT_EQ(entries["entries"].size(), 5u);
    EXPECT_EQ(entries["entries"][0], (json{{"name", ".."}, {"path", root.parent_path().string()}, {"kind", "parent"},
                                            {"hidden", false}, {"size", nullptr}, {"mtime", nullptr},
                                            {"permissions", nullptr}, {"uid", nullptr}, {"gid", nullptr},
                                            {"user", nullptr}, {"group", nullptr}}));
    std::map<std::string, json> by_name;
    for (const auto& e : entries["entries"]) by_name[e["name"]] = e;
    struct stat st {};
    ::stat((root / "file.txt").c_str(), &st);
    const auto& file = by_name["file.txt"];
    EXPECT_EQ(file["kind"], "file");
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["permissions"], 0100640);
    EXPECT_EQ(file["mtime"], st.st_mtim.tv_sec);
    EXPECT_EQ(file["path"], (root / "file.txt").string());
    EXPECT_EQ(file["hidden"], false);
    EXPECT_EQ(by_name["dir"]["kind"], "directory");
    EXPECT_TRUE(by_name["dir"]["size"].is_null());
    EXPECT_EQ(by_name["link"]["kind"], "symlink");
    EXPECT_TRUE(by_name["link"]["size"].is_null());
    EXPECT_EQ(by_name[".hidden"]["hidden"], true);

    // "/" has the volume root above it; the volume root lists "/" first and has no parent.
    c.emit(msg(43, "l2", json{{"clientTransferId", local}, {"path", "/"}}));
    auto top = nth(c, 43, "l2");
    EXPECT_EQ(top["parentPath"], "/Volumes");
    EXPECT_EQ(top["entries"][0]["name"], "..");
    c.emit(msg(43, "l3", json{{"clientTransferId", local}, {"path", "\\Volumes\\"}}));
    auto volumes = nth(c, 43, "l3");
    EXPECT_EQ(volumes["hasParent"], false);
    EXPECT_TRUE(volumes["parentPath"].is_null());
    EXPECT_EQ(volumes["entries"][0], (json{{"name", "/"}, {"path", "/"}, {"kind", "directory"}, {"hidden", false},
                                           {"size", nullptr}, {"mtime", nullptr}, {"permissions", nullptr},
                                           {"uid", nullptr}, {"gid", nullptr}, {"user", nullptr},
                                           {"group", nullptr}}));

    // The same local id works from any socket; a close of the local session is answered with it.
    NodeClient other(server.port());
    connected(other);
    other.emit(msg(44, "o1", json{{"clientTransferId", local}, {"path", (root / "link").string()}, {"kind", "symlink"}}));
    auto link = nth(other, 44, "o1");
    EXPECT_EQ(link["entry"]["kind"], "symlink");
    EXPECT_EQ(link["entry"]["name"], "link");
    c.emit(msg(41, "l1"));
    EXPECT_EQ(nth(c, 41, "l1")["clientTransferId"], local);
}

TEST_F(SftpFileManager, volume_list_takes_block_device_mounts_with_escapes_decoded) {
    std::string dev;
    for (const auto& e : fs::directory_iterator("/dev")) {
        if (fs::is_block_file(e.status())) {
            dev = e.path().string();
            break;
        }
    }
    if (dev.empty()) GTEST_SKIP() << "no block device to name in a mount table";
    std::string table = "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                        "30 28 8:1 / /mnt/My\\040Disk rw - ext4 " + dev + " rw\n"
                        "31 28 8:1 / / rw - ext4 " + dev + " rw\n"
                        "32 28 0:44 / /run/user tmpfs rw - tmpfs tmpfs rw\n";
    auto drives = ClientTransferLocal::list_local_drives(table);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].name, "/");
    EXPECT_EQ(drives[1].name, "My Disk");
    EXPECT_EQ(drives[1].path, "/mnt/My Disk");
    EXPECT_EQ(drives[1].kind, FileKind::Directory);
}

TEST_F(SftpFileManager, failures_come_back_as_one_error_event_each) {
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    struct Case {
        json message;
        std::string session;
        std::string error;
        std::string client_transfer_id;
    };
    std::vector<Case> cases = {
        {msg(44, "b1", json{{"clientTransferId", "nope"}, {"path", "/"}, {"kind", "file"}}), "b1",
         "sftp client not found: socket=SOCKET client_transfer_id=nope", "nope"},
        {msg(42, "b2"), "b2", "payload is empty", ""},
        {msg(42, "b3", json::object()), "b3", "sftp client not found: socket=SOCKET client_transfer_id=", ""},
        {msg(44, "b4", json{{"clientTransferId", 12}, {"path", "/"}, {"kind", "file"}}), "b4", "payload invalid:", ""},
        {msg(44, "b5", json{{"clientTransferId", local}, {"path", "/"}, {"kind", "Dir"}}), "b5", "payload invalid:",
         local},
        {msg(40, "", json{{"deviceId", "000000"}}), "", "sftp open req session_id is empty", ""},
        {msg(41, ""), "", "sftp close req session_id is empty", ""},
        {msg(40, "b8", json{{"deviceId", "no-such-device"}}), "b8", "device not found for device_id: no-such-device",
         ""},
        {msg(40, "b9", json{{"deviceId", ""}}), "b9", "sftp open req device_id is empty", ""},
        {msg(47, "b10", json{{"clientTransferId", local}, {"path", root.string()}, {"name", "l"}, {"kind", "symlink"}}),
         "b10", "symlink requires link_target", local},
        {msg(43, "b11", json{{"clientTransferId", local}, {"path", (root / "missing").string()}}), "b11",
         "list_dir: " + (root / "missing").string() + ": No such file or directory", local},
        {msg(46, "b12", json{{"clientTransferId", local}, {"path", root.string()}, {"names", {"missing"}},
                             {"mode", 0600}}),
         "b12", "chmod: " + (root / "missing").string() + ": No such file or directory", local},
    };
    // A device without an SSH profile.
    entity::device::Model bare;
    bare.name = "bare";
    bare.host = "127.0.0.1";
    auto bare_id = run(devices->insert(std::move(bare))).read()->id;
    cases.push_back({msg(40, "b13", json{{"deviceId", bare_id}}), "b13",
                     "sftp open config_ssh not found for device_id=" + bare_id, ""});
    for (const auto& k : cases) c.emit(k.message);
    std::string socket_id;
    std::map<std::string, std::size_t> seen;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message.dump());
        // Both messages without a session id answer under "", in either order.
        auto err = nth(c, 51, k.session, seen[k.session]++);
        ASSERT_FALSE(err.is_null());
        if (k.session.empty()) {
            nth(c, 51, "", 1);
            bool found = false;
            for (const auto& e : all(c, 51, "")) found = found || e["message"] == k.error;
            EXPECT_TRUE(found);
            continue;
        }
        std::string text = err["message"];
        if (socket_id.empty() && text.starts_with("sftp client not found: socket=")) {
            socket_id = text.substr(30, text.find(' ', 30) - 30);
        }
        std::string expected = k.error;
        if (auto at = expected.find("SOCKET"); at != std::string::npos) expected.replace(at, 6, socket_id);
        EXPECT_EQ(text.substr(0, expected.size()), expected);
        EXPECT_EQ(err["clientTransferId"], k.client_transfer_id);
        EXPECT_EQ(err.size(), 2u);
        EXPECT_TRUE(all(c, 43, k.session).empty());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "l")));
    // The socket goes on.
    c.emit(msg(42, "b20", json{{"clientTransferId", local}}));
    EXPECT_FALSE(nth(c, 42, "b20").is_null());
}

TEST_F(SftpFileManager, an_sftp_session_opens_through_prompts_browses_changes_entries_and_closes) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    c.emit(msg(40, "s1", json{{"deviceId", id}}));
    auto prompt = c.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["payload"]["step"]["step_type"] == 220;
    });
    ASSERT_TRUE(prompt);
    auto fp = (*prompt)["msg"]["payload"]["step"]["data"];
    c.emit(json{{"type", 30}, {"session_id", ""}, {"payload", {{"data", {{"code", 10}, {"request_id", fp["request_id"]}}}}}});
    auto opened = nth(c, 40, "s1", 0, 30s);
    ASSERT_FALSE(opened.is_null()) << nth(c, 51, "s1", 0, 1ms).dump();
    const std::string ct = opened["clientTransferId"];
    EXPECT_EQ(opened["path"], "");
    std::vector<int> codes;
    json last;
    for (const auto& s : all(c, 24, "s1")) {
        codes.push_back(s["step"]["step_type"]);
        last = s;
        EXPECT_EQ(s["clientTransferId"], ct);
    }
    EXPECT_EQ(codes, (std::vector<int>{100, 101, 102, 103, 220, 104, 200, 300}));
    EXPECT_EQ(last["step"]["progress"], 100);

    // Home folder, and stat of the root and of a folder with a trailing slash.
    // The remote user's home, as the account database gives it.
    c.emit(msg(42, "s1", json{{"clientTransferId", ct}}));
    EXPECT_EQ(nth(c, 42, "s1")["path"], std::string(::getpwuid(::geteuid())->pw_dir));
    c.emit(msg(44, "s1", json{{"clientTransferId", ct}, {"path", "/"}, {"kind", "directory"}}));
    auto slash = nth(c, 44, "s1")["entry"];
    EXPECT_EQ(slash["name"], "/");
    EXPECT_EQ(slash["kind"], "directory");
    EXPECT_TRUE(slash["size"].is_null());
    const std::string base = root.string();
    c.emit(msg(44, "s2", json{{"clientTransferId", ct}, {"path", base + "/"}, {"kind", "directory"}}));
    auto dir = nth(c, 44, "s2")["entry"];
    EXPECT_EQ(dir["name"], root.filename().string());
    EXPECT_EQ(dir["path"], base + "/");

    // Create a file under missing folders, a folder with its parents, and a link.
    c.emit(msg(47, "s3", json{{"clientTransferId", ct}, {"path", base + "/a/b"}, {"name", "f.txt"}, {"kind", "file"}}));
    EXPECT_EQ(nth(c, 47, "s3")["path"], base + "/a/b");
    EXPECT_TRUE(fs::is_regular_file(root / "a/b/f.txt"));
    c.emit(msg(47, "s4", json{{"clientTransferId", ct}, {"path", base + "/x/y"}, {"name", "z"}, {"kind", "directory"}}));
    ASSERT_FALSE(nth(c, 47, "s4").is_null());
    EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
    c.emit(msg(47, "s5", json{{"clientTransferId", ct}, {"path", base}, {"name", "ln"}, {"kind", "symlink"},
                              {"linkTarget", "a"}}));
    ASSERT_FALSE(nth(c, 47, "s5").is_null());
    EXPECT_EQ(fs::read_symlink(root / "ln"), "a");

    // The kind hint: LSTAT describes the link, STAT its target.
    c.emit(msg(44, "s6", json{{"clientTransferId", ct}, {"path", base + "/ln"}, {"kind", "symlink"}}));
    c.emit(msg(44, "s7", json{{"clientTransferId", ct}, {"path", base + "/ln"}, {"kind", "file"}}));
    EXPECT_EQ(nth(c, 44, "s6")["entry"]["kind"], "symlink");
    EXPECT_EQ(nth(c, 44, "s6")["entry"]["permissions"].get<int>() & 0xF000, 0xA000);
    EXPECT_EQ(nth(c, 44, "s7")["entry"]["kind"], "directory");

    // Listing: ".." first, sizes, modes with type bits, mtime in seconds.
    std::ofstream(root / "a/data.bin") << std::string(1000, 'x');
    c.emit(msg(43, "s8", json{{"clientTransferId", ct}, {"path", base + "/a"}}));
    auto listing = nth(c, 43, "s8");
    EXPECT_EQ(nth(c, 53, "s8")["path"], base + "/a");
    ASSERT_EQ(listing["entries"].size(), 3u);
    EXPECT_EQ(listing["entries"][0]["kind"], "parent");
    EXPECT_EQ(listing["parentPath"], base);
    for (const auto& e : listing["entries"]) {
        if (e["name"] != "data.bin") continue;
        struct stat st {};
        ::stat((root / "a/data.bin").c_str(), &st);
        EXPECT_EQ(e["size"], 1000);
        EXPECT_EQ(e["path"], base + "/a/data.bin");
        EXPECT_EQ(e["permissions"], st.st_mode);
        EXPECT_EQ(e["mtime"], st.st_mtim.tv_sec);
    }

    // Rename, then chmod that stops at the first failure.
    c.emit(msg(45, "s9", json{{"clientTransferId", ct}, {"path", base + "/a"}, {"fromName", "data.bin"},
                              {"toName", "moved.bin"}}));
    EXPECT_EQ(nth(c, 45, "s9")["path"], base + "/a");
    EXPECT_TRUE(fs::exists(root / "a/moved.bin"));
    std::ofstream(root / "a/third") << "";
    c.emit(msg(46, "s10", json{{"clientTransferId", ct}, {"path", base + "/a"}, {"names", {"moved.bin", "nope", "third"}},
                               {"mode", 0600}}));
    auto chmod_err = nth(c, 51, "s10");
    EXPECT_EQ(chmod_err["message"], "sftp chmod: " + base + "/a/nope: No such file");
    EXPECT_EQ(fs::status(root / "a/moved.bin").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_NE(fs::status(root / "a/third").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_TRUE(all(c, 46, "s10").empty());

    // Tree totals: links count as files, sizes summed, the start folder not counted.
    c.emit(msg(50, "s11", json{{"clientTransferId", ct}, {"path", base}, {"kind", "directory"}}));
    auto props = nth(c, 52, "s11")["properties"];
    EXPECT_EQ(props["path"], base);
    // a, a/b, x, x/y, x/y/z; files: a/b/f.txt, a/moved.bin, a/third, ln.
    EXPECT_EQ(props["dir"]["dirCount"], 5);
    EXPECT_EQ(props["dir"]["fileCount"], 4);
    // 1000 bytes of moved.bin and the link's own size (its target "a").
    EXPECT_EQ(props["dir"]["totalSize"], 1001);
    c.emit(msg(50, "s12", json{{"clientTransferId", ct}, {"path", base + "/a/moved.bin"}, {"kind", "file"}}));
    EXPECT_TRUE(nth(c, 52, "s12")["properties"]["dir"].is_null());

    // Listing a missing folder: one 51, no 53, no 43.
    c.emit(msg(43, "s13", json{{"clientTransferId", ct}, {"path", base + "/missing"}}));
    EXPECT_EQ(nth(c, 51, "s13")["message"], "sftp list_dir: " + base + "/missing: No such file");
    EXPECT_TRUE(all(c, 53, "s13").empty());

    // Close answers 41 once and releases the channel.
    c.emit(msg(41, "s1"));
    EXPECT_EQ(nth(c, 41, "s1"), (json{{"clientTransferId", ct}, {"path", ""}}));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }));
    c.emit(msg(42, "s1", json{{"clientTransferId", ct}}));
    EXPECT_EQ(nth(c, 51, "s1")["message"].get<std::string>().substr(0, 22), "sftp client not found:");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(all(c, 41, "s1").size(), 1u);
}

TEST_F(SftpFileManager, reopening_a_session_closes_its_earlier_client_and_a_disconnect_closes_all) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab", std::nullopt, false);
    {
        NodeClient c(server.port());
        connected(c);
        auto first = open_sftp(c, "r1", id);
        ASSERT_FALSE(first.empty());
        c.emit(msg(40, "r1", json{{"deviceId", id}}));
        auto second = nth(c, 40, "r1", 1)["clientTransferId"];
        ASSERT_TRUE(second.is_string());
        EXPECT_NE(second, first);
        c.emit(msg(42, "r1", json{{"clientTransferId", first}}));
        EXPECT_EQ(nth(c, 51, "r1")["message"].get<std::string>().substr(0, 22), "sftp client not found:");
        c.emit(msg(42, "r1", json{{"clientTransferId", second}}));
        EXPECT_FALSE(nth(c, 42, "r1").is_null());
        ASSERT_FALSE(open_sftp(c, "r2", id).empty());
        ASSERT_FALSE(open_sftp(c, "r3", id).empty());
        EXPECT_EQ(factory->counts().channels, 3u);
        c.command({{"close", true}});
    }
    EXPECT_TRUE(eventually([&] {
        auto n = factory->counts();
        return n.channels + n.pending + n.shared == 0;
    }));
}

TEST_F(SftpFileManager, a_close_during_the_host_key_prompt_cancels_the_open) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    c.emit(msg(40, "p1", json{{"deviceId", id}}));
    ASSERT_TRUE(c.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["payload"]["step"]["step_type"] == 220;
    }));
    c.emit(msg(41, "p1"));
    auto closed = nth(c, 41, "p1");
    EXPECT_FALSE(closed.is_null());
    // The close answers for the open it gave up: no failure, no open.
    EXPECT_FALSE(c.wait_msg(40, "p1", 300ms));
    EXPECT_TRUE(all(c, 51, "p1").empty());
    EXPECT_EQ(all(c, 41, "p1").size(), 1u);
    EXPECT_TRUE(eventually([&] {
        auto n = factory->counts();
        return n.channels + n.pending + n.inboxes + n.auth_requests + n.shared == 0;
    }));
    EXPECT_FALSE(known->find_by_host_port("127.0.0.1", sshd.port()));
}

TEST_F(SftpFileManager, a_server_without_sftp_fails_the_open_and_keeps_nothing) {
    Sshd sshd("Subsystem other /bin/true");
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "nosftp");
    NodeClient c(server.port());
    connected(c);
    c.emit(msg(40, "n1", json{{"deviceId", id}}));
    auto err = nth(c, 51, "n1");
    EXPECT_EQ(err["message"].get<std::string>().substr(0, 24), "sftp session init failed");
    auto steps = all(c, 24, "n1");
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back()["step"]["step_type"], 300);
    // The open request names no client, so the error carries none; the step does.
    EXPECT_EQ(err["clientTransferId"], "");
    EXPECT_FALSE(steps.back()["clientTransferId"].get<std::string>().empty());
    EXPECT_FALSE(c.wait_msg(40, "n1", 200ms));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels + factory->counts().shared == 0; }));
    c.emit(msg(42, "n1", json{{"clientTransferId", steps.back()["clientTransferId"]}}));
    EXPECT_EQ(nth(c, 51, "n1", 1)["message"].get<std::string>().substr(0, 22), "sftp client not found:");
    // A close of the failed session is answered, naming no side: nothing stayed mapped.
    c.emit(msg(41, "n1"));
    EXPECT_EQ(nth(c, 41, "n1")["clientTransferId"], "");
}

// The pids of `pid`'s children, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child) out.push_back(child);
    return out;
}

TEST_F(SftpFileManager, a_killed_server_fails_later_operations_and_close_returns) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    auto ct = open_sftp(c, "k1", id);
    ASSERT_FALSE(ct.empty());
    auto other = open_sftp(c, "k2", "000000");
    pid_t daemon = 0;
    std::ifstream(sshd.dir() / "sshd.pid") >> daemon;
    ASSERT_GT(daemon, 0);
    // The per-connection processes of our own test daemon.
    for (auto child : children_of(daemon)) {
        for (auto grandchild : children_of(child)) ::kill(grandchild, SIGKILL);
        ::kill(child, SIGKILL);
    }
    c.emit(msg(42, "k1", json{{"clientTransferId", ct}}));
    auto err = nth(c, 51, "k1");
    EXPECT_FALSE(err.is_null());
    EXPECT_EQ(err["clientTransferId"], ct);
    auto started = std::chrono::steady_clock::now();
    c.emit(msg(41, "k1"));
    EXPECT_FALSE(nth(c, 41, "k1").is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The other session goes on.
    c.emit(msg(42, "k2", json{{"clientTransferId", other}}));
    EXPECT_FALSE(nth(c, 42, "k2").is_null());
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace sftp_file_manager_test {

// The events of one session in arrival order, as (type, payload).
std::vector<std::pair<int, json>> events_of(NodeClient& c, const std::string& session) {
    std::vector<std::pair<int, json>> out;
    for (const auto& l : c.lines()) {
        if (l.contains("msg") && l["msg"]["session_id"] == session) out.emplace_back(l["msg"]["type"], l["msg"]["payload"]);
    }
    return out;
}

TEST_F(SftpFileManager, deletes_plan_the_whole_tree_first_and_report_each_entry) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    const std::string remote = open_sftp(c, "d0", id);
    ASSERT_FALSE(remote.empty());
    for (const auto& side : {local, remote}) {
        SCOPED_TRACE(side == local ? "local" : "sftp");
        const std::string s = side == local ? "dl" : "dr";
        fs::create_directories(root / "a/b");
        std::ofstream(root / "a/b/x") << "x";
        std::ofstream(root / "a/y") << "y";
        fs::create_directories(root / "keep/inner");
        fs::create_directory_symlink(root / "keep", root / "a/link");
        c.emit(msg(48, s, json{{"clientTransferId", side}, {"path", root.string()}, {"names", {"a"}}}));
        auto finished = nth(c, 48, s);
        ASSERT_FALSE(finished.is_null()) << nth(c, 51, s, 0, 1ms).dump();
        auto ev = events_of(c, s);
        ASSERT_GE(ev.size(), 4u);
        EXPECT_EQ(ev[0].first, 50);
        EXPECT_EQ(ev[0].second["filesTotal"], 0);
        EXPECT_EQ(ev[0].second["file"], "");
        const std::string resp_id = ev[0].second["respId"];
        EXPECT_EQ(ev[1], (std::pair<int, json>{56, {{"status", 0}, {"total", 0}, {"clientTransferId", side}}}));
        EXPECT_EQ(ev[2].first, 56);
        EXPECT_EQ(ev[2].second["total"], 5);
        std::vector<std::string> files;
        for (std::size_t i = 3; i + 1 < ev.size(); ++i) {
            EXPECT_EQ(ev[i].first, 50);
            EXPECT_EQ(ev[i].second["respId"], resp_id);
            files.push_back(ev[i].second["file"]);
        }
        // Contents before their folder; the link as itself.
        auto pos = [&](const std::string& rel) {
            return std::find(files.begin(), files.end(), (root / rel).string()) - files.begin();
        };
        ASSERT_EQ(files.size(), 5u);
        EXPECT_LT(pos("a/b/x"), pos("a/b"));
        EXPECT_EQ(files.back(), (root / "a").string());
        EXPECT_TRUE(ev[ev.size() - 2].second["finish"]);
        EXPECT_EQ(ev.back(), (std::pair<int, json>{48, {{"path", root.string()}, {"clientTransferId", side},
                                                        {"respId", resp_id}}}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a")));
        EXPECT_TRUE(fs::is_directory(root / "keep/inner"));

        // A missing name: nothing goes, the error names it.
        std::ofstream(root / "one") << "1";
        c.emit(msg(48, s + "m", json{{"clientTransferId", side}, {"path", root.string()}, {"names", {"one", "nope"}}}));
        EXPECT_EQ(nth(c, 51, s + "m")["message"], "sftp delete source entry not found: nope");
        EXPECT_TRUE(fs::exists(root / "one"));
        // A name given twice: the first goes, the second fails, no 48.
        c.emit(msg(48, s + "t", json{{"clientTransferId", side}, {"path", root.string()}, {"names", {"one", "one"}}}));
        auto err = nth(c, 51, s + "t");
        EXPECT_EQ(err["message"].get<std::string>().substr(0, 12), side == local ? "delete file:" : "sftp delete ");
        EXPECT_EQ(err["clientTransferId"], side);
        EXPECT_FALSE(fs::exists(root / "one"));
        EXPECT_TRUE(all(c, 48, s + "t").empty());
        fs::remove_all(root / "keep");
    }
    // Cancels that find nothing running are silent, malformed or not.
    c.emit(msg(55, "dl", json{{"respId", "unknown"}}));
    c.emit(msg(55, "zz"));
    c.emit(msg(54, "zz", json{{"respId", 5}}));
    EXPECT_FALSE(c.wait_msg(51, "zz", 300ms));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace sftp_file_manager_test {

// The handler's start clears copies left by an earlier run inside its own
// private temporary folder, and refuses a folder that is not safely its own.
TEST(SftpTempFolder, start_clears_leftovers_and_refuses_an_unsafe_folder) {
    char tmpl[] = "/tmp/velmora-sftp-tmp-XXXXXX";
    fs::path tmp = ::mkdtemp(tmpl);
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // No data directory: a part tried alone keeps its folder in the system's.
    ASSERT_EQ(std::getenv("VELMORA_DATA_DIR"), nullptr);
    auto root = tmp / ("velmora-" + std::to_string(::geteuid()));
    auto ws = std::make_shared<WsManager>();
    auto handle = std::make_shared<HandleSftp>(ws, std::make_shared<SftpService>(ws), nullptr, nullptr, nullptr);

    EXPECT_EQ(sftp_temp_root(), root);
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(sftp_edit_root_dir() / "e1");
    std::ofstream(sftp_edit_root_dir() / "e1/file") << "x";
    fs::create_directories(sftp_export_root_dir() / "x1");
    // A link inside points outside: removed as a link, its target stays.
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside/keep") << "k";
    fs::create_directory_symlink(tmp / "outside", sftp_edit_root_dir() / "e1/link");
    run_async(handle->start());
    EXPECT_FALSE(fs::exists(sftp_edit_root_dir()));
    EXPECT_FALSE(fs::exists(sftp_export_root_dir()));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep"));

    // Open to others, or a link planted in its place: refused, and start
    // touches nothing behind it.
    fs::permissions(root, fs::perms(0777));
    EXPECT_EQ(error_text([] { sftp_temp_root(); }), "unsafe temp dir: " + root.string());
    fs::remove_all(root);
    fs::create_directories(tmp / "outside/sftp-edit");
    fs::create_directory_symlink(tmp / "outside", root);
    EXPECT_EQ(error_text([] { sftp_temp_root(); }), "unsafe temp dir: " + root.string());
    run_async(handle->start());
    EXPECT_TRUE(fs::exists(tmp / "outside/sftp-edit"));

    // With a data directory in use, the folder is inside it, which every sandbox covers whole.
    fs::create_directories(tmp / "data");
    ::setenv("VELMORA_DATA_DIR", (tmp / "data").c_str(), 1);
    EXPECT_EQ(sftp_temp_root(), tmp / "data" / "temp");
    EXPECT_EQ(fs::status(tmp / "data" / "temp").permissions() & fs::perms::all, fs::perms::owner_all);
    ::unsetenv("VELMORA_DATA_DIR");

    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(tmp);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace sftp_file_manager_test {

std::string slurp(const fs::path& p) { return sshd_read_file(p); }

json transfer(const std::string& names_from, const std::vector<std::string>& names, const std::string& to,
              const std::string& side, const std::string& source, const std::string& target) {
    return json{{"names", names}, {"sourcePath", names_from}, {"targetPath", to}, {"sideSessionId", side},
                {"sourceClientTransferId", source}, {"targetClientTransferId", target}};
}

TEST_F(SftpFileManager, transfers_copy_trees_between_sides_with_counts_progress_and_modes) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    const std::string remote = open_sftp(c, "t0", id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "src/tree/sub");
    auto big = std::string(700000, 'b');
    std::ofstream(root / "src/tree/sub/big.bin") << big;
    std::ofstream(root / "src/tree/a.txt") << "alpha";
    std::ofstream(root / "src/top.txt") << "top";
    ::chmod((root / "src/tree/sub").c_str(), 02750);
    ::chmod((root / "src/top.txt").c_str(), 0604);
    struct Case {
        std::string from_side, to_side, to;
    };
    // Up to the server, back down, and between two sessions of the server.
    const std::string remote2 = open_sftp(c, "t9", id);
    std::vector<Case> cases = {{local, remote, "up"}, {remote, local, "down"}, {remote, remote2, "across"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.to);
        const std::string s = "x-" + k.to;
        c.emit(msg(49, "req", transfer((root / "src").string(), {"tree", "top.txt"}, (root / k.to).string(), s,
                                       k.from_side, k.to_side)));
        auto done = nth(c, 49, s, 0, 30s);
        ASSERT_FALSE(done.is_null()) << nth(c, 51, "req", 0, 1ms).dump();
        EXPECT_EQ(done["path"], (root / k.to).string());
        EXPECT_EQ(done["clientTransferId"], k.to_side);
        auto ev = events_of(c, s);
        ASSERT_GE(ev.size(), 4u);
        EXPECT_EQ(ev[0], (std::pair<int, json>{55, {{"status", 0}, {"total", 0}, {"clientTransferId", k.to_side}}}));
        EXPECT_EQ(ev[1], (std::pair<int, json>{55, {{"status", 1}, {"total", 3}, {"clientTransferId", k.to_side}}}));
        auto last = ev[ev.size() - 2];
        EXPECT_EQ(last.first, 57);
        EXPECT_EQ(last.second["finish"], true);
        EXPECT_EQ(last.second["percent"], 100);
        EXPECT_EQ(last.second["filesDone"], 3);
        // The finished totals: every byte of the three files, at a speed over the run.
        EXPECT_EQ(last.second["transferDone"], big.size() + 5 + 3);
        EXPECT_EQ(last.second["transferTotal"], big.size() + 5 + 3);
        EXPECT_GT(last.second["speed"], 0);
        // Depth first, last name first: top.txt, then the tree; the last
        // planned file is the tree's first listed leaf.
        EXPECT_EQ(last.second["respId"], done["respId"]);
        for (std::size_t i = 2; i + 2 < ev.size(); ++i) {
            EXPECT_EQ(ev[i].first, 57);
            EXPECT_EQ(ev[i].second["finish"], false);
        }
        EXPECT_EQ(slurp(root / k.to / "tree/sub/big.bin"), big);
        EXPECT_EQ(slurp(root / k.to / "tree/a.txt"), "alpha");
        EXPECT_EQ(slurp(root / k.to / "top.txt"), "top");
        EXPECT_EQ(fs::status(root / k.to / "top.txt").permissions() & fs::perms::all, fs::perms(0604));
        struct stat st {};
        ::stat((root / k.to / "tree/sub").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 02750u);
        EXPECT_TRUE(all(c, 51, "req").empty());
    }

    // Bad names are refused while planning, before anything is written.
    c.emit(msg(49, "bad", transfer((root / "src").string(), {"../src"}, (root / "bad").string(), "b1", local, remote)));
    EXPECT_EQ(nth(c, 51, "bad")["message"], "sftp transfer invalid entry name: ../src");
    c.emit(msg(49, "bad2", transfer((root / "src").string(), {"top.txt", "nope"}, (root / "bad").string(), "b2", local,
                                    remote)));
    EXPECT_EQ(nth(c, 51, "bad2")["message"], "sftp transfer source entry not found: nope");
    EXPECT_FALSE(fs::exists(root / "bad"));
    // A file onto itself is refused before the target is opened.
    c.emit(msg(49, "same", transfer((root / "src").string(), {"top.txt"}, (root / "src/").string(), "b3", local, local)));
    EXPECT_EQ(nth(c, 51, "same")["message"], "sftp transfer source and target are the same: " + (root / "src/top.txt").string());
    EXPECT_EQ(slurp(root / "src/top.txt"), "top");

    // Export: copies in a new private folder, paths in the order of the names.
    c.emit(msg(53, "ex", json{{"names", {"top.txt", "tree"}}, {"sourcePath", (root / "src").string()},
                              {"sourceClientTransferId", remote}}));
    auto exported = nth(c, 59, "ex", 0, 30s);
    ASSERT_FALSE(exported.is_null()) << nth(c, 51, "ex", 0, 1ms).dump();
    EXPECT_EQ(exported["clientTransferId"], remote);
    ASSERT_EQ(exported["paths"].size(), 2u);
    fs::path first = exported["paths"][0].get<std::string>();
    EXPECT_EQ(first.filename(), "top.txt");
    EXPECT_EQ(first.parent_path().parent_path(), sftp_export_root_dir());
    EXPECT_EQ(slurp(first), "top");
    EXPECT_EQ(fs::path(exported["paths"][1].get<std::string>()), first.parent_path() / "tree");
    fs::remove_all(first.parent_path());
}

// An upload into a folder the server's user may not enter says so, where
// the look-up's "Permission denied" alone read as if the file were there.
TEST_F(SftpFileManager, an_upload_into_a_folder_the_user_cannot_enter_says_so) {
    // The server's side runs as nobody: the test's folder is root's, mode 0700.
    Sshd sshd("Subsystem sftp /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/lib/openssh/sftp-server");
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "t0", id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "src");
    fs::create_directories(root / "closed");
    std::ofstream(root / "src/top.txt") << "top";
    c.emit(msg(49, "up", transfer((root / "src").string(), {"top.txt"}, (root / "closed").string(), "u1",
                                  handle->local_client_transfer_id(), remote)));
    EXPECT_EQ(nth(c, 51, "up")["message"], "sftp exists: " + (root / "closed/top.txt").string() + ": the folder " +
                                                (root / "closed").string() + " cannot be entered or written: Permission denied");
    EXPECT_FALSE(fs::exists(root / "closed/top.txt"));
}

TEST_F(SftpFileManager, an_existing_target_is_put_to_the_user_and_a_cancel_stops_the_copy) {
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    std::ofstream(root / "src/a") << "new-a";
    std::ofstream(root / "src/b") << "new-b";
    std::ofstream(root / "dst/a") << "old-a";
    std::ofstream(root / "dst/b") << "old-b";
    c.emit(msg(49, "req", transfer((root / "src").string(), {"a", "b"}, (root / "dst").string(), "pane", local, local)));
    // Last name first: the question is about b.
    auto q = nth(c, 54, "pane");
    ASSERT_FALSE(q.is_null());
    EXPECT_EQ(q["path"], (root / "dst/b").string());
    EXPECT_EQ(q["clientTransferId"], local);
    const std::string request = q["requestId"];
    // Answers under another session, codes out of range, unknown requests: refused, the question waits.
    c.emit(msg(51, "req", json{{"requestId", request}, {"code", 0}}));
    EXPECT_EQ(nth(c, 51, "req")["message"], "sftp transfer answer session not found session_id=req");
    c.emit(msg(51, "pane", json{{"requestId", request}, {"code", 4}}));
    c.emit(msg(51, "pane", json{{"requestId", request}, {"code", -1}}));
    c.emit(msg(51, "pane", json{{"requestId", "other"}, {"code", 0}}));
    // Each message runs on its own task: the three refusals come in any order.
    ASSERT_FALSE(nth(c, 51, "pane", 2).is_null());
    std::set<std::string> refusals;
    for (const auto& e : all(c, 51, "pane")) refusals.insert(e["message"]);
    EXPECT_EQ(refusals, (std::set<std::string>{"sftp transfer answer code invalid: 4",
                                               "sftp transfer answer code invalid: -1",
                                               "sftp transfer answer request not found request_id=other"}));
    EXPECT_TRUE(all(c, 49, "pane").empty());
    // Skip b, then overwrite a.
    c.emit(msg(51, "pane", json{{"requestId", request}, {"code", 2}}));
    auto q2 = nth(c, 54, "pane", 1);
    ASSERT_FALSE(q2.is_null());
    EXPECT_EQ(q2["path"], (root / "dst/a").string());
    c.emit(msg(51, "pane", json{{"requestId", q2["requestId"]}, {"code", 0}}));
    ASSERT_FALSE(nth(c, 49, "pane").is_null());
    EXPECT_EQ(slurp(root / "dst/a"), "new-a");
    EXPECT_EQ(slurp(root / "dst/b"), "old-b");
    // An answer for a socket with nothing pending names the socket.
    NodeClient other(server.port());
    connected(other);
    other.emit(msg(51, "pane", json{{"requestId", request}, {"code", 0}}));
    EXPECT_EQ(nth(other, 51, "pane")["message"].get<std::string>().substr(0, 39), "sftp transfer answer socket not found s");

    // Closing the pane while the question waits cancels the run and its
    // question; the run answers once, as cancelled.
    c.emit(msg(49, "req2", transfer((root / "src").string(), {"a"}, (root / "dst").string(), "pane2", local, local)));
    ASSERT_FALSE(nth(c, 54, "pane2").is_null());
    c.emit(msg(41, "pane2"));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(all(c, 51, "req2").size(), 1u);
    EXPECT_EQ(all(c, 51, "req2").front()["message"], "cancelled");
    EXPECT_TRUE(all(c, 49, "pane2").empty());

    // A cancel (54) of a big copy stops within a block; its partial copy goes
    // and the new file never appears.
    std::string huge(64u << 20, 'h');
    std::ofstream(root / "src/huge") << huge;
    c.emit(msg(49, "req3", transfer((root / "src").string(), {"huge"}, (root / "dst").string(), "pane3", local, local)));
    auto progress = nth(c, 57, "pane3", 0, 30s);
    ASSERT_FALSE(progress.is_null());
    c.emit(msg(54, "pane3", json{{"respId", progress["respId"]}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(all(c, 49, "pane3").empty());
    ASSERT_EQ(all(c, 51, "req3").size(), 1u);
    EXPECT_EQ(all(c, 51, "req3").front()["message"], "cancelled");
    EXPECT_FALSE(fs::exists(root / "dst/huge"));
    EXPECT_EQ(part_files(root / "dst"), std::vector<std::string>{});
}

// Every path under `dir` with its kind, size and mode.
std::set<std::string> tree_of(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out.insert(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size));
    }
    return out;
}

TEST_F(SftpFileManager, renames_creates_and_mode_changes_stay_inside_their_folder) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "r", device_for(sshd, "lab"));
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "box/a");
    std::ofstream(root / "box/f.txt") << "f";
    std::ofstream(root / "x") << "outside";
    ::chmod((root / "box/f.txt").c_str(), 0640);
    const auto before = tree_of(root);
    const std::string box = (root / "box").string();
    int n = 0;
    auto refused = [&](int type, json data) {
        const std::string session = "bad" + std::to_string(n++);
        data["clientTransferId"] = remote;
        data["path"] = box;
        c.emit(msg(type, session, data));
        auto err = nth(c, 51, session);
        return err.is_null() ? std::string("no error") : err["message"].get<std::string>();
    };
    using namespace std::string_literals;
    for (const std::string bad : {"../x"s, "a/b"s, ".."s, "."s, ""s, "a/../b"s, "/x"s, "d\0x"s}) {
        SCOPED_TRACE("[" + bad + "]");
        EXPECT_EQ(refused(45, {{"fromName", "f.txt"}, {"toName", bad}}), "sftp rename invalid entry name: " + bad);
        EXPECT_EQ(refused(45, {{"fromName", bad}, {"toName", "g.txt"}}), "sftp rename invalid entry name: " + bad);
        EXPECT_EQ(refused(46, {{"names", {"f.txt", bad}}, {"mode", 0600}}), "sftp chmod invalid entry name: " + bad);
    }
    // A created name may go down through folders, never up or nowhere.
    for (const std::string bad : {"../x"s, ".."s, "."s, ""s, "./"s, "a/../b"s, "a/.."s, "d\0x"s, "d/\0"s}) {
        SCOPED_TRACE("[" + bad + "]");
        EXPECT_EQ(refused(47, {{"name", bad}, {"kind", "file"}}), "sftp create invalid entry name: " + bad);
        EXPECT_EQ(refused(47, {{"name", bad}, {"kind", "directory"}}), "sftp create invalid entry name: " + bad);
    }
    // Bits above the permission bits are refused, not masked away.
    EXPECT_EQ(refused(46, {{"names", {"f.txt"}}, {"mode", 010644}}), "invalid mode: 4516");
    EXPECT_EQ(refused(46, {{"names", {"f.txt"}}, {"mode", 0100644}}), "invalid mode: 33188");
    EXPECT_EQ(tree_of(root), before);
    // Sound names and the highest mode still work.
    c.emit(msg(46, "ok1", json{{"clientTransferId", remote}, {"path", box}, {"names", {"f.txt"}}, {"mode", 07777}}));
    ASSERT_FALSE(nth(c, 46, "ok1").is_null()) << nth(c, 51, "ok1", 0, 1ms).dump();
    struct stat st {};
    ::stat((root / "box/f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 07777u);
    c.emit(msg(45, "ok2", json{{"clientTransferId", remote}, {"path", box}, {"fromName", "f.txt"}, {"toName", "..f"}}));
    ASSERT_FALSE(nth(c, 45, "ok2").is_null()) << nth(c, 51, "ok2", 0, 1ms).dump();
    EXPECT_TRUE(fs::exists(root / "box/..f"));
}

// A created name with folders in it makes the missing ones, on the server and
// on the local disk alike; an existing folder is no failure.
TEST_F(SftpFileManager, a_created_name_makes_its_missing_folders_on_either_side) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "r", device_for(sshd, "lab"));
    ASSERT_FALSE(remote.empty());
    const std::string local = handle->local_client_transfer_id();
    struct Make {
        std::string name, kind;
        fs::path made;  // below the side's folder
    };
    const std::vector<Make> makes = {
        {"d1/d2", "directory", "d1/d2"},
        {"d1/d2", "directory", "d1/d2"},
        {"d1/d2/d3/", "directory", "d1/d2/d3"},
        {"n1/n2/f.txt", "file", "n1/n2/f.txt"},
        {"/lead//x", "directory", "lead/x"},
        {"./dot/y", "directory", "dot/y"},
    };
    int n = 0;
    for (const auto& [side, id] : {std::pair{"remote", remote}, std::pair{"local", local}}) {
        const fs::path box = root / side;
        fs::create_directories(box);
        for (const auto& m : makes) {
            SCOPED_TRACE(std::string(side) + " [" + m.name + "]");
            const std::string session = "mk" + std::to_string(n++);
            c.emit(msg(47, session, json{{"clientTransferId", id}, {"path", box.string()}, {"name", m.name},
                                         {"kind", m.kind}}));
            auto made = nth(c, 47, session);
            ASSERT_FALSE(made.is_null()) << nth(c, 51, session, 0, 1ms).dump();
            EXPECT_EQ(made["path"], box.string());
            EXPECT_EQ(fs::is_directory(box / m.made), m.kind == "directory");
            EXPECT_EQ(fs::is_regular_file(box / m.made), m.kind == "file");
        }
    }
    // Nothing else was made, on either side.
    EXPECT_EQ(tree_of(root / "remote").size(), 10u);
    EXPECT_EQ(tree_of(root / "local").size(), 10u);
}

TEST_F(SftpFileManager, a_cancelled_transfer_leaves_its_target_as_it_was_both_ways) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    LoopbackRelay slow(sshd.port(), throttled(4u << 20), throttled(4u << 20));
    run_async(known->upsert_trusted("127.0.0.1", slow.port(), "ssh-ed25519", sshd.host_sha256()));
    DeviceSetup setup;
    setup.name = "slow";
    setup.port = slow.port();
    setup.user = sshd.user();
    setup.key_pair_id = key_pair(sshd.client_private_key());
    const auto id = device(setup);
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    const std::string remote = open_sftp(c, "slow", id);
    ASSERT_FALSE(remote.empty());
    for (const char* dir : {"up-from", "up-to", "down-from", "down-to"}) fs::create_directories(root / dir);
    // The server's folders are this machine's: "-to" of the upload is written
    // through the server, "-to" of the download on the local disk.
    auto sides = [&](const char* from, const char* to, const std::string& source, const std::string& target) {
        return TransferSides{source, target, (root / from).string(), (root / to).string(), root / from, root / to};
    };
    TransferCancelScenario(c, sides("up-from", "up-to", local, remote), "up").run();
    TransferCancelScenario(c, sides("down-from", "down-to", remote, local), "down").run();
}

}  // namespace
}  // namespace velmora::test

// ---------------------------------------------------------------------------
// Remote files opened for editing. The desktop is no peer: a stand-in opener
// first on PATH records what it was asked to open.

namespace velmora::test {
namespace sftp_file_manager_test {

class SftpFileEdit : public SftpFileManager {
protected:
    void SetUp() override {
        SftpFileManager::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(root / "bin");
        opened_log = root / "opened.log";
        std::ofstream(root / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log.string() << "'\n";
        ::chmod((root / "bin/xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        ::setenv("PATH", ((root / "bin").string() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override {
        if (!saved_path.empty()) ::setenv("PATH", saved_path.c_str(), 1);
        SftpFileManager::TearDown();
    }
    // The paths handed to the opener so far, waiting for at least `n`.
    std::vector<std::string> opened(std::size_t n) const {
        std::vector<std::string> out;
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            out.clear();
            std::ifstream in(opened_log);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(10ms);
        }
        return out;
    }
    static json open_req(const fs::path& path, const std::string& side) {
        return json{{"path", path.string()}, {"openWith", false}, {"clientTransferId", side}};
    }
    // Waits until `pred` holds, for at most `limit`.
    static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }
    static void save(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

    fs::path opened_log;
    std::string saved_path;
};

TEST_F(SftpFileEdit, each_save_of_an_edited_copy_is_uploaded_once_per_window_until_the_session_closes) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "e", id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "srv");
    save(root / "srv/a.txt", "one");

    // Two opens of one file: two edit ids, two folders, two watches.
    c.emit(msg(52, "e", open_req(root / "srv/a.txt", remote)));
    c.emit(msg(52, "e", open_req(root / "srv/a.txt", remote)));
    auto first = nth(c, 58, "e", 0, 30s);
    auto second = nth(c, 58, "e", 1, 30s);
    ASSERT_FALSE(second.is_null()) << nth(c, 51, "e", 0, 1ms).dump();
    EXPECT_EQ(first["path"], (root / "srv/a.txt").string());
    EXPECT_EQ(first["clientTransferId"], remote);
    const std::string e1 = first["editId"], e2 = second["editId"];
    EXPECT_EQ(e1.size(), 21u);
    EXPECT_NE(e1, e2);
    const fs::path copy1 = sftp_edit_root_dir() / e1 / "a.txt", copy2 = sftp_edit_root_dir() / e2 / "a.txt";
    EXPECT_EQ(slurp(copy1), "one");
    EXPECT_EQ(slurp(copy2), "one");
    auto handed = opened(2);
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()),
              (std::set<std::string>{copy1.string(), copy2.string()}));
    // Each download ended with its 49 on the session.
    ASSERT_TRUE(eventually([&] { return all(c, 49, "e").size() == 2; }));
    // A close that wrote nothing is no save: a process started meanwhile
    // holds a download's descriptor until it runs its program.
    {
        const auto level = spdlog::get_level();
        spdlog::set_level(spdlog::level::debug);
        LogCapture log;
        ::close(::open(copy1.c_str(), O_WRONLY | O_CLOEXEC));
        // The opener's own closes of the download may be among them.
        EXPECT_TRUE(eventually([&] { return log.count("[file] close without a change ignored: " + copy1.string()) >= 1; }));
        spdlog::set_level(level);
    }
    EXPECT_EQ(all(c, 49, "e").size(), 2u);

    // Three saves within the window: one upload, forced over the remote file.
    save(copy1, "two-");
    std::this_thread::sleep_for(50ms);
    save(copy1, "two--");
    std::this_thread::sleep_for(50ms);
    save(copy1, "two");
    ASSERT_TRUE(eventually([&] { return all(c, 49, "e").size() == 3; }));
    EXPECT_EQ(slurp(root / "srv/a.txt"), "two");
    EXPECT_TRUE(all(c, 54, "e").empty());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(all(c, 49, "e").size(), 3u);
    auto up = all(c, 49, "e")[2];
    EXPECT_EQ(up["path"], (root / "srv").string());
    EXPECT_EQ(up["clientTransferId"], remote);

    // A write through a mapping shows only as its close, which changed the copy.
    {
        int fd = ::open(copy1.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto* bytes = static_cast<char*>(::mmap(nullptr, 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(bytes, MAP_FAILED);
        std::memcpy(bytes, "TWO", 3);
        ::munmap(bytes, 3);
        ::close(fd);
    }
    ASSERT_TRUE(eventually([&] { return all(c, 49, "e").size() == 4; }));
    EXPECT_EQ(slurp(root / "srv/a.txt"), "TWO");

    // A save by rename over the second copy uploads too; another file in the folder does not.
    save(sftp_edit_root_dir() / e2 / "a.txt.tmp", "three");
    fs::rename(sftp_edit_root_dir() / e2 / "a.txt.tmp", copy2);
    ASSERT_TRUE(eventually([&] { return all(c, 49, "e").size() == 5; }));
    EXPECT_EQ(slurp(root / "srv/a.txt"), "three");
    save(sftp_edit_root_dir() / e1 / "notes.txt", "x");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(all(c, 49, "e").size(), 5u);
    EXPECT_TRUE(all(c, 51, "e").empty());

    // The local side opens in place: editId null, no copy, no watch.
    save(root / "local.txt", "here");
    const std::string local = handle->local_client_transfer_id();
    c.emit(msg(52, "l", open_req(root / "local.txt", local)));
    auto in_place = nth(c, 58, "l");
    EXPECT_EQ(in_place, (json{{"path", (root / "local.txt").string()}, {"editId", nullptr},
                              {"clientTransferId", local}}));
    EXPECT_EQ(opened(3).back(), (root / "local.txt").string());

    // Closing the session removes both folders and stops the loops.
    c.emit(msg(41, "e"));
    ASSERT_FALSE(nth(c, 41, "e").is_null());
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(sftp_edit_root_dir() / e1) && !fs::exists(sftp_edit_root_dir() / e2);
    }));
    EXPECT_EQ(slurp(root / "srv/a.txt"), "three");
}

// Twenty copies at once, each saved as editors do (a new file beside it,
// renamed onto it): first by the opened program as it starts, then over and
// over while uploads of it run. Every copy's last save reaches the server and
// no save ends its session.
TEST_F(SftpFileEdit, saves_by_rename_reach_the_server_under_load) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    std::ofstream(root / "bin/xdg-open", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log.string() << "'\n"
        << "printf 'by opener' > \"$1.new\" && mv \"$1.new\" \"$1\"\n";
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "e", device_for(sshd, "lab"));
    ASSERT_FALSE(remote.empty());
    constexpr int kCopies = 20;
    auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
    fs::create_directories(root / "srv");
    for (int i = 0; i < kCopies; ++i) save(root / "srv" / name(i), "v0");
    for (int i = 0; i < kCopies; ++i) c.emit(msg(52, "e", open_req(root / "srv" / name(i), remote)));
    std::map<std::string, fs::path> copies;  // by file name
    for (int i = 0; i < kCopies; ++i) {
        auto opened_ev = nth(c, 58, "e", i, 60s);
        ASSERT_FALSE(opened_ev.is_null()) << nth(c, 51, "e", 0, 1ms).dump();
        const fs::path path = opened_ev["path"].get<std::string>();
        copies[path.filename()] = sftp_edit_root_dir() / opened_ev["editId"].get<std::string>() / path.filename();
    }
    ASSERT_EQ(copies.size(), std::size_t{kCopies});
    auto on_server = [&](const std::function<std::string(int)>& want) {
        return eventually(
            [&] {
                for (int i = 0; i < kCopies; ++i) {
                    if (slurp(root / "srv" / name(i)) != want(i)) return false;
                }
                return true;
            },
            60s);
    };
    EXPECT_TRUE(on_server([](int) { return std::string("by opener"); }));

    // Each saver, for a while, writes many new files beside its copy and
    // renames them onto it one after another, so that an upload's look at the
    // folder finds names that are gone a moment later; then it saves its last
    // text the same way.
    constexpr int kBeside = 64;
    std::vector<std::thread> savers;
    for (int i = 0; i < kCopies; ++i) {
        savers.emplace_back([&, i, copy = copies.at(name(i))] {
            const auto until = std::chrono::steady_clock::now() + 2s;
            auto beside = [&](int k) { return copy.parent_path() / (name(i) + ".tmp" + std::to_string(k)); };
            // A session that ended took its folder: its saver stops.
            std::error_code gone;
            for (int round = 0; !gone && std::chrono::steady_clock::now() < until; ++round) {
                for (int k = 0; k < kBeside; ++k) save(beside(k), "v" + std::to_string(round));
                for (int k = 0; k < kBeside && !gone; ++k) fs::rename(beside(k), copy, gone);
                std::this_thread::sleep_for(100us);
            }
            save(beside(0), "last " + std::to_string(i));
            fs::rename(beside(0), copy, gone);
        });
    }
    for (auto& t : savers) t.join();
    EXPECT_TRUE(on_server([](int i) { return "last " + std::to_string(i); }));
    const auto failed = all(c, 51, "e");
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front().dump();
    for (const auto& [n, copy] : copies) EXPECT_TRUE(fs::exists(copy)) << n << ": its session ended";
}

TEST_F(SftpFileEdit, a_failed_upload_ends_its_session_once_and_a_cancelled_one_silently) {
    Sshd sshd(kSftpServer);
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "f", id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "srv");
    save(root / "srv/a.txt", "one");

    // Requests refused before any session is made.
    const std::string local = handle->local_client_transfer_id();
    struct Bad {
        std::string session;
        json req;
        std::string message;
    };
    std::vector<Bad> bad = {
        {"b1", open_req("a.txt", remote), "cannot resolve parent path of a.txt"},
        {"b2", open_req(root / "srv/nope.txt", remote), "sftp transfer source entry not found: nope.txt"},
        {"b3", open_req(root / "srv/a.txt", "other"),
         "sftp client not found: socket=" + std::string("{s}") + " client_transfer_id=other"},
        {"b4", open_req(root / "srv/..", remote), "sftp transfer invalid entry name: .."},
        {"b5", open_req(root / "missing.txt", local), "open_path: cannot access " + (root / "missing.txt").string()},
    };
    for (const auto& k : bad) {
        SCOPED_TRACE(k.session);
        c.emit(msg(52, k.session, k.req));
        auto err = nth(c, 51, k.session);
        ASSERT_FALSE(err.is_null());
        std::string text = err["message"];
        if (k.session == "b3") {
            EXPECT_TRUE(text.starts_with("sftp client not found: socket=")) << text;
            EXPECT_TRUE(text.ends_with(" client_transfer_id=other")) << text;
        } else {
            EXPECT_TRUE(text.starts_with(k.message)) << text;
        }
        EXPECT_EQ(err["clientTransferId"], k.req["clientTransferId"]);
        EXPECT_TRUE(all(c, 58, k.session).empty());
    }

    // The remote file turns into a folder: the next save fails once (51 on the
    // opening request, with the remote side's id) and the copy's folder goes.
    c.emit(msg(52, "f", open_req(root / "srv/a.txt", remote)));
    auto opened_ev = nth(c, 58, "f", 0, 30s);
    ASSERT_FALSE(opened_ev.is_null()) << nth(c, 51, "f", 0, 1ms).dump();
    const fs::path folder = sftp_edit_root_dir() / opened_ev["editId"].get<std::string>();
    fs::remove(root / "srv/a.txt");
    fs::create_directory(root / "srv/a.txt");
    save(folder / "a.txt", "lost");
    auto failed = nth(c, 51, "f", 0, 10s);
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["clientTransferId"], remote);
    EXPECT_FALSE(failed["message"].get<std::string>().empty());
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(all(c, 51, "f").size(), 1u);
    EXPECT_TRUE(fs::is_directory(root / "srv/a.txt"));

    // A cancel of a running upload (54 with its respId) ends the session without a word.
    std::string big(48u << 20, 'b');
    save(root / "srv/big.bin", big);
    c.emit(msg(52, "g", open_req(root / "srv/big.bin", remote)));
    auto big_opened = nth(c, 58, "g", 0, 60s);
    ASSERT_FALSE(big_opened.is_null()) << nth(c, 51, "g", 0, 1ms).dump();
    const fs::path big_folder = sftp_edit_root_dir() / big_opened["editId"].get<std::string>();
    const std::string download = nth(c, 49, "g")["respId"];  // the run that fetched the copy
    const std::size_t progress_before = all(c, 57, "g").size();
    {
        std::ofstream out(big_folder / "big.bin", std::ios::trunc);
        out << std::string(48u << 20, 'c');
    }
    // The upload's progress names its run. On a loaded machine the write
    // above may outlast the window, and the run cancelled may end before
    // the cancel reaches it; then the next one is cancelled.
    std::set<std::string> cancelled;
    auto cancel_running_upload = [&] {
        auto p = all(c, 57, "g");
        std::set<std::string> finished;
        for (std::size_t i = progress_before; i < p.size(); ++i) {
            if (p[i]["finish"] == true) finished.insert(p[i]["respId"].get<std::string>());
        }
        for (std::size_t i = progress_before; i < p.size(); ++i) {
            const std::string run = p[i]["respId"];
            if (run == download || finished.contains(run) || !cancelled.insert(run).second) continue;
            c.emit(msg(54, "g", json{{"respId", run}}));
        }
    };
    // The cancel reaches a transfer of 48 MiB in flight: on a loaded machine that is slow.
    EXPECT_TRUE(eventually(
        [&] {
            cancel_running_upload();
            return !fs::exists(big_folder);
        },
        60s));
    EXPECT_FALSE(cancelled.empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(all(c, 51, "f").size(), 1u);
    EXPECT_TRUE(all(c, 51, "g").empty());
    fs::remove(root / "srv/big.bin");
}

TEST(SftpFileName, takes_the_last_component_of_a_remote_path) {
    struct Case {
        std::string path, name;
    };
    std::vector<Case> cases = {{"/etc/nginx/nginx.conf", "nginx.conf"}, {"/var/log/", "log"},
                               {"report.txt", "report.txt"},          {"/", "/"},
                               {"", ""},                              {"//", "//"}};
    for (const auto& k : cases) EXPECT_EQ(posix_file_name(k.path), k.name) << k.path;
}

}  // namespace
}  // namespace velmora::test

// ---------------------------------------------------------------------------
// A server that misbehaves: tests/peers/sftp_peer.py on python3-asyncssh.

namespace velmora::test {
namespace sftp_file_manager_test {

class SftpBadServer : public SftpFileManager {
protected:
    void SetUp() override {
        SftpFileManager::SetUp();
        if (IsSkipped()) return;
        if (std::system("/usr/bin/python3 -c 'import asyncssh' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "python3-asyncssh is not installed";
        }
        fs::create_directories(root / "served/evil");
        std::ofstream(root / "served/evil/ok.txt") << "fine";
        auto script = (fs::path(VELMORA_SOURCE_DIR) / "tests/peers/sftp_peer.py").string();
        peer = std::make_unique<ProcessPeer>(std::vector<std::string>{"/usr/bin/python3", script,
                                                                      (root / "served").string()},
                                             (root / "peer.log").string());
        auto line = peer->first_line(std::chrono::seconds(20));
        if (line.rfind("PORT ", 0) != 0) GTEST_SKIP() << "the asyncssh peer did not start: " << slurp(root / "peer.log");
        auto space = line.find(' ', 5);
        port = static_cast<std::uint16_t>(std::stoi(line.substr(5, space - 5)));
        run_async(known->upsert_trusted("127.0.0.1", port, "ssh-ed25519", line.substr(space + 1)));
        ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (root / "key").string() + "'").c_str()), 0);
        DeviceSetup setup;
        setup.name = "odd";
        setup.port = port;
        setup.user = "tester";
        setup.key_pair_id = key_pair(slurp(root / "key"));
        device_id = device(setup);
    }
    void TearDown() override {
        peer.reset();
        SftpFileManager::TearDown();
    }
    std::unique_ptr<ProcessPeer> peer;
    std::uint16_t port = 0;
    std::string device_id;
};

TEST_F(SftpBadServer, a_listed_escape_and_a_write_failing_half_way_fail_their_runs_only) {
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    const std::string remote = open_sftp(c, "odd", device_id);
    ASSERT_FALSE(remote.empty());

    // A child named "../evil" in the listing fails the plan: nothing is written.
    c.emit(msg(49, "d1", transfer("/", {"evil"}, (root / "down").string(), "p1", remote, local)));
    EXPECT_EQ(nth(c, 51, "d1")["message"], "sftp transfer invalid entry name: ../evil");
    EXPECT_FALSE(fs::exists(root / "down"));
    EXPECT_FALSE(fs::exists(root / "evil"));
    EXPECT_TRUE(all(c, 49, "p1").empty());

    // A write refused after 100000 bytes: one error with the server's text, no 49.
    fs::create_directories(root / "up");
    std::string body(300000, 'w');
    std::ofstream(root / "up/fail.bin") << body;
    std::ofstream(root / "up/fine.bin") << body;
    c.emit(msg(49, "u1", transfer((root / "up").string(), {"fail.bin"}, "/in", "p2", local, remote)));
    auto failed = nth(c, 51, "u1", 0, 20s);
    ASSERT_FALSE(failed.is_null());
    EXPECT_NE(failed["message"].get<std::string>().find("quota exceeded"), std::string::npos) << failed.dump();
    EXPECT_TRUE(all(c, 49, "p2").empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(all(c, 51, "u1").size(), 1u);
    // Its temporary copy is gone and nothing took the target's name.
    EXPECT_FALSE(fs::exists(root / "served/in/fail.bin"));
    EXPECT_EQ(part_files(root / "served/in"), std::vector<std::string>{});

    // The session and other runs go on.
    c.emit(msg(49, "u2", transfer((root / "up").string(), {"fine.bin"}, "/in", "p3", local, remote)));
    ASSERT_FALSE(nth(c, 49, "p3", 0, 20s).is_null()) << nth(c, 51, "u2", 0, 1ms).dump();
    EXPECT_EQ(slurp(root / "served/in/fine.bin"), body);
    c.emit(msg(49, "d2", transfer("/evil", {"ok.txt"}, (root / "down").string(), "p4", remote, local)));
    ASSERT_FALSE(nth(c, 49, "p4", 0, 20s).is_null()) << nth(c, 51, "d2", 0, 1ms).dump();
    EXPECT_EQ(slurp(root / "down/ok.txt"), "fine");
}

TEST_F(SftpBadServer, an_overwrite_removes_the_target_where_a_rename_onto_it_is_refused) {
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    const std::string remote = open_sftp(c, "odd", device_id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "up");
    fs::create_directories(root / "served/in");
    std::ofstream(root / "up/report.db") << "new content";
    std::ofstream(root / "served/in/report.db") << "old content";
    c.emit(msg(49, "o1", transfer((root / "up").string(), {"report.db"}, "/in", "q1", local, remote)));
    auto q = nth(c, 54, "q1", 0, 20s);
    ASSERT_FALSE(q.is_null()) << nth(c, 51, "o1", 0, 1ms).dump();
    c.emit(msg(51, "q1", json{{"requestId", q["requestId"]}, {"code", 0}}));
    ASSERT_FALSE(nth(c, 49, "q1", 0, 20s).is_null()) << nth(c, 51, "o1", 0, 1ms).dump();
    EXPECT_EQ(slurp(root / "served/in/report.db"), "new content");
    EXPECT_EQ(part_files(root / "served/in"), std::vector<std::string>{});
}

TEST_F(SftpBadServer, a_listed_escape_fails_a_delete_before_anything_is_removed) {
    NodeClient c(server.port());
    connected(c);
    const std::string remote = open_sftp(c, "odd", device_id);
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "served/evil/inner");
    std::ofstream(root / "served/evil/inner/deep.txt") << "deep";

    // Deleting the folder enters it: its "../evil" child fails the whole run
    // while planning; the counting started, nothing was removed, no 48.
    c.emit(msg(48, "x1", json{{"clientTransferId", remote}, {"path", "/"}, {"names", {"evil"}}}));
    auto failed = nth(c, 51, "x1", 0, 20s);
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["message"], "sftp delete invalid entry name: ../evil");
    EXPECT_EQ(failed["clientTransferId"], remote);
    EXPECT_TRUE(all(c, 48, "x1").empty());
    auto ev = events_of(c, "x1");
    for (const auto& [type, payload] : ev) {
        if (type == 56) EXPECT_EQ(payload["status"], 0) << payload.dump();
        if (type == 50) EXPECT_EQ(payload["file"], "") << payload.dump();
    }
    EXPECT_EQ(slurp(root / "served/evil/ok.txt"), "fine");
    EXPECT_EQ(slurp(root / "served/evil/inner/deep.txt"), "deep");

    // The same name asked for directly is refused; sound entries beside it
    // still go, and the session goes on.
    c.emit(msg(48, "x2", json{{"clientTransferId", remote}, {"path", "/evil"}, {"names", {"../evil"}}}));
    EXPECT_EQ(nth(c, 51, "x2", 0, 20s)["message"], "sftp delete invalid entry name: ../evil");
    EXPECT_TRUE(fs::exists(root / "served/evil"));
    c.emit(msg(48, "x3", json{{"clientTransferId", remote}, {"path", "/evil"}, {"names", {"ok.txt", "inner"}}}));
    ASSERT_FALSE(nth(c, 48, "x3", 0, 20s).is_null()) << nth(c, 51, "x3", 0, 1ms).dump();
    EXPECT_FALSE(fs::exists(root / "served/evil/ok.txt"));
    EXPECT_FALSE(fs::exists(root / "served/evil/inner"));
    EXPECT_TRUE(fs::exists(root / "served/evil"));
}

}  // namespace
}  // namespace velmora::test

// ---------------------------------------------------------------------------
// The overwrite question's limit, waited out in full over the socket. It
// takes over three minutes: it runs only as the labelled "slow" ctest entry
// (see CMakeLists.txt), started first so that it overlaps the rest.

namespace velmora::test {
namespace sftp_file_manager_test {

TEST_F(SftpFileManager, DISABLED_an_unanswered_overwrite_question_fails_the_run_after_180_s) {
    NodeClient c(server.port());
    connected(c);
    const std::string local = handle->local_client_transfer_id();
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    std::ofstream(root / "src/a") << "new";
    std::ofstream(root / "dst/a") << "old";
    const auto asked_at = std::chrono::steady_clock::now();
    c.emit(msg(49, "req", transfer((root / "src").string(), {"a"}, (root / "dst").string(), "pane", local, local)));
    auto q = nth(c, 54, "pane");
    ASSERT_FALSE(q.is_null());
    // Still waiting well into the limit.
    std::this_thread::sleep_for(170s);
    EXPECT_TRUE(all(c, 51, "req").empty());
    auto failed = nth(c, 51, "req", 0, 30s);
    const auto waited = std::chrono::steady_clock::now() - asked_at;
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["message"], "sftp transfer overwrite confirm timed out: request_id=" + q["requestId"].get<std::string>());
    EXPECT_GE(waited, 179s);
    EXPECT_TRUE(all(c, 49, "pane").empty());
    EXPECT_EQ(slurp(root / "dst/a"), "old");
    // The question is gone: a late answer finds nothing.
    c.emit(msg(51, "pane", json{{"requestId", q["requestId"]}, {"code", 0}}));
    auto late = nth(c, 51, "pane");
    ASSERT_FALSE(late.is_null());
    EXPECT_EQ(late["message"], "sftp transfer answer request not found request_id=" + q["requestId"].get<std::string>());
}

}  // namespace
}  // namespace velmora::test
