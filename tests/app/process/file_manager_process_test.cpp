// The file manager of the real program over its socket, on a real sshd and
// vsftpd: transfers that fail at once each answer as their own, and a
// transfer whose pane closes or whose socket drops stops with its peer's
// connections and leaves no temporary file behind.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "ftp_device.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "remote/ftp_peers.hpp"
#include "remote/transfer_cancel_scenario.hpp"
#include "sshd_device.hpp"
#include "support/loopback_relay.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace file_manager_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kPassword = "pw-Files-7Qd";
constexpr const char* kSftpServer =
    "Subsystem sftp /usr/lib/openssh/sftp-server\n"
    "Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n";

class FileManagerProcess : public SshdProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        if (!Vsftpd::available()) GTEST_SKIP() << "vsftpd is not installed";
    }
    // The program trusting `sshd`, once `ftpd` listens.
    void launch_beside(Sshd& sshd, const Vsftpd& ftpd) {
        ASSERT_TRUE(ftpd.ready());
        launch_trusting(sshd);
    }
    // An sshd reached through a relay and a vsftpd, both at kRate bytes a
    // second, and a device of each once the program runs.
    static constexpr std::size_t kRate = 16u << 20;
    struct SlowPeers {
        Sshd sshd{kSftpServer, kPassword};
        LoopbackRelay slow{sshd.port(), throttled(kRate), throttled(kRate)};
        Vsftpd ftpd{0, kRate};
        std::string ssh_id, ftp_id;
    };
    // The program trusting the peers' sshd, with their devices saved.
    Proc& launch_beside(SlowPeers& peers) {
        EXPECT_TRUE(peers.ftpd.ready());
        auto& proc = launch_trusting(peers.sshd, {peers.slow.port()});
        peers.ssh_id = sshd_device(peers.sshd, "sftp", kPassword, peers.slow.port());
        peers.ftp_id = ftp_device(peers.ftpd.port());
        return proc;
    }
    static json envelope(const HttpAnswer& a) {
        auto e = json::parse(a.body, nullptr, false);
        return e.is_discarded() ? json{{"status", a.status}, {"body", a.body}} : e;
    }
    // What the page heard on `pane` after the first close answer there.
    static std::vector<json> after_close(NodeClient& c, const std::string& pane) {
        std::vector<json> out;
        bool closed = false;
        for (const auto& l : c.lines()) {
            if (!l.contains("msg") || l["msg"]["session_id"] != pane) continue;
            if (closed) out.push_back(l["msg"]);
            closed = closed || l["msg"]["type"] == 41;
        }
        return out;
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
    Sshd sshd(kSftpServer, kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    Vsftpd ftpd(0);
    launch_beside(sshd, ftpd);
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

// A large file on its way up or down, over SFTP or FTP, a second in: its
// remote or its local pane is closed, the page's socket drops, or the
// server's session process dies (the server goes on). No temporary file stays on either side
// (the server's is removed over a new connection when the transfer's own is
// gone) and the target that was there keeps what it had; a close or a drop
// ends the program's connections to the peer within a second. The peers are
// held to a rate that makes the copy take seconds.
TEST_F(FileManagerProcess, TransferEndedUnfinishedLeavesNoConnectionNorTemporaryFile) {
    constexpr std::uintmax_t kSize = 96u << 20;
    SlowPeers peers;
    if (!peers.sshd.ok()) GTEST_SKIP() << peers.sshd.why();
    auto& proc = launch_beside(peers);
    ASSERT_FALSE(HasFailure());
    auto& sshd = peers.sshd;
    auto& ftpd = peers.ftpd;
    const std::string& ssh_id = peers.ssh_id;
    const std::string& ftp_id = peers.ftp_id;
    const fs::path local = root / "local";
    const fs::path sftp_dir = sshd.dir() / "files";
    const fs::path ftp_dir = ftpd.root() / "pub";
    fs::create_directories(local);
    fs::create_directories(sftp_dir);

    enum class End { Close, LocalClose, Drop, ServerLost };
    struct Case {
        std::string name;
        bool ftp, upload;
        End end;
    };
    std::vector<Case> cases;
    for (bool ftp : {false, true}) {
        for (bool upload : {true, false}) {
            const std::pair<End, const char*> ends[] = {
                {End::Close, "close"}, {End::LocalClose, "local-close"}, {End::Drop, "drop"}, {End::ServerLost, "lost"}};
            for (auto [end, how] : ends) {
                cases.push_back({std::string(ftp ? "ftp" : "sftp") + (upload ? "-up-" : "-down-") + how, ftp, upload, end});
            }
        }
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path remote_disk = k.ftp ? ftp_dir : sftp_dir;
        const std::string remote_dir = k.ftp ? "/pub" : sftp_dir.string();
        const fs::path source_disk = k.upload ? local : remote_disk;
        const fs::path target_disk = k.upload ? remote_disk : local;
        const std::string name = k.name + ".bin";
        {
            std::ofstream(source_disk / name);
            fs::resize_file(source_disk / name, kSize);  // sparse
            fs::permissions(source_disk / name, fs::perms(0644));
            std::ofstream(target_disk / name) << "what the target held";
        }
        auto c = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(c->wait([](const json& l) { return l.contains("connected"); }));
        const std::string local_pane = "local-" + k.name, remote_pane = "remote-" + k.name;
        const std::string request = "req-" + k.name;
        const std::string local_id = open(*c, local_pane, {{"deviceId", "000000"}});
        const std::string remote_id =
            open(*c, remote_pane, k.ftp ? json{{"deviceId", ftp_id}, {"protocol", 7}} : json{{"deviceId", ssh_id}});
        ASSERT_FALSE(local_id.empty() || remote_id.empty());
        const int panes_only = peer_connections(proc.pid);
        // The transfer shows in the local pane: the remote pane's close must
        // stop it all the same.
        c->emit(term_msg(49, request,
                         json{{"names", {name}},
                              {"sourcePath", k.upload ? local.string() : remote_dir},
                              {"targetPath", k.upload ? remote_dir : local.string()},
                              {"sideSessionId", local_pane},
                              {"sourceClientTransferId", k.upload ? local_id : remote_id},
                              {"targetClientTransferId", k.upload ? remote_id : local_id}}));
        auto question = c->wait_msg(54, local_pane, std::chrono::seconds(30));
        ASSERT_TRUE(question) << json(c->payloads(51, request)).dump();
        c->emit(term_msg(51, local_pane, json{{"requestId", (*question)["msg"]["payload"]["requestId"]}, {"code", 0}}));
        ASSERT_TRUE(c->wait_msg(57, local_pane, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_FALSE(c->wait_msg(49, local_pane, std::chrono::milliseconds(1))) << "the copy ended before its end";
        EXPECT_GT(peer_connections(proc.pid), 0);

        switch (k.end) {
            case End::Drop: c.reset(); break;
            case End::Close: c->emit(term_msg(41, remote_pane, json::object())); break;
            case End::LocalClose: c->emit(term_msg(41, local_pane, json::object())); break;
            case End::ServerLost:
                EXPECT_GT(k.ftp ? ftpd.kill_sessions() : sshd.kill_sessions_of("sftp-server"), 0);
                break;
        }
        if (k.end == End::ServerLost) {
            // The failure is answered once the temporary file is gone.
            auto failed = c->wait_msg(51, request, std::chrono::seconds(20));
            ASSERT_TRUE(failed);
            EXPECT_TRUE(c->payloads(49, local_pane).empty());
        } else {
            // The remote pane outlives its local one's close with its own connections.
            const int left = k.end == End::LocalClose ? panes_only : 0;
            EXPECT_TRUE(eventually([&] { return peer_connections(proc.pid) == left; }, std::chrono::seconds(1)))
                << peer_connections(proc.pid) << " connections left";
        }
        if (k.end == End::Close || k.end == End::LocalClose) {
            EXPECT_TRUE(c->wait_msg(41, k.end == End::Close ? remote_pane : local_pane, std::chrono::seconds(5)));
            // The stopped transfer answers once, as stopped, and finishes nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(c->payloads(49, local_pane).empty());
            const auto failed = c->payloads(51, request);
            ASSERT_EQ(failed.size(), 1u) << json(failed).dump();
            EXPECT_EQ(failed.front()["message"], "cancelled") << failed.front();
        }
        EXPECT_EQ(part_files(local), std::vector<std::string>{});
        EXPECT_EQ(part_files(remote_disk), std::vector<std::string>{});
        EXPECT_EQ(slurp_bytes(target_disk / name), "what the target held");
        c.reset();
        fs::remove(source_disk / name);
        fs::remove(target_disk / name);
    }
}

// One socket, an SFTP pane and two local panes: a download on each local
// pane, an upload and a download started on the SFTP pane. The first local
// pane's close stops its own download alone, which answers before the
// close does; every other transfer finishes and says so on its own pane.
TEST_F(FileManagerProcess, APaneClosedStopsOnlyTheTransfersItStarted) {
    Sshd sshd(kSftpServer, kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    LoopbackRelay slow(sshd.port(), throttled(kRate), throttled(kRate));
    launch_trusting(sshd, {slow.port()});
    ASSERT_FALSE(HasFailure());
    const std::string ssh_id = sshd_device(sshd, "sftp", kPassword, slow.port());
    const fs::path remote = sshd.dir() / "three";
    fs::create_directories(remote);
    struct Case {
        std::string name, pane;
        bool upload;
        std::uintmax_t size;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"down-1", "local-1", false, 24u << 20, true},
        {"down-2", "local-2", false, 24u << 20, false},
        {"up-sftp", "sftp", true, 48u << 20, false},
        {"down-sftp", "sftp", false, 24u << 20, false},
    };
    for (const auto& k : cases) {
        fs::create_directories(root / k.name);
        const auto source = (k.upload ? root / k.name : remote) / (k.name + ".bin");
        std::ofstream(source).close();
        fs::resize_file(source, k.size);  // sparse
    }

    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    const std::string sftp = open(c, "sftp", {{"deviceId", ssh_id}});
    const std::string local_id = open(c, "local-1", {{"deviceId", "000000"}});
    ASSERT_EQ(open(c, "local-2", {{"deviceId", "000000"}}), local_id);
    ASSERT_FALSE(sftp.empty() || local_id.empty());
    std::vector<json> sent;
    for (const auto& k : cases) {
        const std::string local_dir = (root / k.name).string();
        sent.push_back(term_msg(49, k.pane,
                                json{{"names", {k.name + ".bin"}},
                                     {"sourcePath", k.upload ? local_dir : remote.string()},
                                     {"targetPath", k.upload ? remote.string() : local_dir},
                                     {"sideSessionId", k.pane},
                                     {"sourceClientTransferId", k.upload ? local_id : sftp},
                                     {"targetClientTransferId", k.upload ? sftp : local_id}}));
    }
    c.emit_together(sent);
    for (const char* pane : {"local-1", "local-2", "sftp"}) {
        ASSERT_TRUE(c.wait_msg(57, pane, std::chrono::seconds(30))) << pane << json(c.payloads(51, pane)).dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(c.payloads(49, "local-1").empty()) << "the copy ended before its pane closed";
    c.emit(term_msg(41, "local-1", json::object()));
    ASSERT_TRUE(c.wait_msg(41, "local-1", std::chrono::seconds(10)));

    // The final 57 of a finished transfer names its target file.
    auto finished = [&](const Case& k) {
        const auto target = (k.upload ? remote : root / k.name) / (k.name + ".bin");
        const auto progress = c.payloads(57, k.pane);
        return std::any_of(progress.begin(), progress.end(), [&](const json& p) {
            return p["finish"] == true && p["file"] == target.string();
        });
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.stopped) {
            // Answered once, before its pane's close answer, and nothing after that.
            const auto failed = c.payloads(51, k.pane);
            ASSERT_EQ(failed.size(), 1u) << json(c.lines()).dump();
            EXPECT_EQ(failed.front()["clientTransferId"], local_id);
            EXPECT_EQ(after_close(c, k.pane), std::vector<json>{});
            EXPECT_FALSE(finished(k));
            continue;
        }
        EXPECT_TRUE(eventually([&] { return finished(k); }, std::chrono::seconds(60))) << json(c.payloads(51, k.pane)).dump();
        EXPECT_TRUE(c.payloads(51, k.pane).empty()) << json(c.payloads(51, k.pane)).dump();
        EXPECT_EQ(fs::file_size((k.upload ? remote : root / k.name) / (k.name + ".bin")), k.size);
    }
    EXPECT_TRUE(eventually([&] { return c.payloads(49, "sftp").size() == 2 && c.payloads(49, "local-2").size() == 1; },
                           std::chrono::seconds(10)));
    for (const auto& k : cases) EXPECT_EQ(part_files(root / k.name), std::vector<std::string>{}) << k.name;
    EXPECT_EQ(part_files(remote), std::vector<std::string>{});
}

// A copied remote file pasted into a local folder runs as a transfer of the
// remote pane that was copied from. Stopped by that pane's close or by a
// cancel, it answers the pane once, as stopped (before the close answer,
// and nothing after it); stopped by the socket's drop, it answers no one.
// None leaves a partial file or a file in the target.
TEST_F(FileManagerProcess, APasteStoppedAnswersItsPaneAndLeavesNoPartialFile) {
    constexpr std::uintmax_t kSize = 96u << 20;
    SlowPeers peers;
    if (!peers.sshd.ok()) GTEST_SKIP() << peers.sshd.why();
    launch_beside(peers);
    ASSERT_FALSE(HasFailure());
    const std::string& ssh_id = peers.ssh_id;
    const std::string& ftp_id = peers.ftp_id;
    const fs::path sftp_dir = peers.sshd.dir() / "pasted";
    const fs::path ftp_dir = peers.ftpd.root() / "pub";
    fs::create_directories(sftp_dir);

    enum class End { Close, Cancel, Drop };
    struct Case {
        std::string name;
        bool ftp;
        End end;
    };
    std::vector<Case> cases;
    for (bool ftp : {false, true}) {
        const std::pair<End, const char*> ends[] = {{End::Close, "close"}, {End::Cancel, "cancel"}, {End::Drop, "drop"}};
        for (auto [end, how] : ends) cases.push_back({std::string(ftp ? "ftp-" : "sftp-") + how, ftp, end});
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path remote_disk = k.ftp ? ftp_dir : sftp_dir;
        const std::string remote_dir = k.ftp ? "/pub" : sftp_dir.string();
        const std::string name = k.name + ".bin";
        std::ofstream(remote_disk / name).close();
        fs::resize_file(remote_disk / name, kSize);  // sparse
        fs::permissions(remote_disk / name, fs::perms(0644));
        const fs::path local = root / ("paste-" + k.name);
        fs::create_directories(local);

        auto c = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(c->wait([](const json& l) { return l.contains("connected"); }));
        const std::string local_id = open(*c, "local", {{"deviceId", "000000"}});
        const std::string remote_id =
            open(*c, "remote", k.ftp ? json{{"deviceId", ftp_id}, {"protocol", 7}} : json{{"deviceId", ssh_id}});
        ASSERT_FALSE(local_id.empty() || remote_id.empty());
        EXPECT_EQ(envelope(http_call(verb::post, "/sftp/file_copy",
                                     json{{"sourceKind", 1},
                                          {"names", {name}},
                                          {"sourcePath", remote_dir},
                                          {"sideSessionId", "remote"},
                                          {"sourceClientTransferId", remote_id}}
                                         .dump()))["code"],
                  200);
        EXPECT_EQ(envelope(http_call(verb::post, "/sftp/file_paste",
                                     json{{"sourceKind", 0},
                                          {"targetPath", local.string()},
                                          {"targetClientTransferId", local_id}}
                                         .dump()))["code"],
                  200);
        auto progress = c->wait_msg(57, "remote", std::chrono::seconds(30));
        ASSERT_TRUE(progress) << json(c->lines()).dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(c->payloads(51, "remote").empty()) << json(c->payloads(51, "remote")).dump();

        switch (k.end) {
            case End::Drop: c.reset(); break;
            case End::Close: c->emit(term_msg(41, "remote", json::object())); break;
            case End::Cancel:
                c->emit(term_msg(54, "remote", json{{"respId", (*progress)["msg"]["payload"]["respId"]}}));
                break;
        }
        if (c) {
            EXPECT_TRUE(eventually([&] { return !c->payloads(51, "remote").empty(); }, std::chrono::seconds(10)))
                << json(c->lines()).dump();
            if (k.end == End::Close) EXPECT_TRUE(c->wait_msg(41, "remote", std::chrono::seconds(10)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto failed = c->payloads(51, "remote");
            ASSERT_EQ(failed.size(), 1u) << json(failed).dump();
            EXPECT_EQ(failed.front()["message"], "cancelled") << failed.front();
            EXPECT_EQ(after_close(*c, "remote"), std::vector<json>{});
            const auto steps = c->payloads(57, "remote");
            EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const json& p) { return p["finish"] == true; }));
        }
        EXPECT_TRUE(eventually([&] { return part_files(local).empty(); }, std::chrono::seconds(5)))
            << json(part_files(local)).dump();
        EXPECT_FALSE(fs::exists(local / name));
        c.reset();
        fs::remove(remote_disk / name);
    }
}

// Every close of a pane, local, SFTP or FTP, is answered once: two at once,
// one of a pane closed already, one of a session never opened; the first
// names the pane's side. A pane closed as it opens is no fault in the log.
TEST_F(FileManagerProcess, EveryCloseIsAnsweredOnceAndAnOpenClosedIsNoFault) {
    Sshd sshd(kSftpServer, kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    Vsftpd ftpd(0);
    launch_beside(sshd, ftpd);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::pair<std::string, json>> kinds = {
        {"local", {{"deviceId", "000000"}}},
        {"sftp", {{"deviceId", sshd_device(sshd, "sftp", kPassword)}}},
        {"ftp", {{"deviceId", ftp_device(ftpd.port())}, {"protocol", 7}}},
    };
    enum class Then { Pair, AlreadyClosed, NeverOpened };
    const std::pair<Then, const char*> cases[] = {
        {Then::Pair, "pair"}, {Then::AlreadyClosed, "already-closed"}, {Then::NeverOpened, "never-opened"}};

    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    const auto answers = [&](const std::string& pane) { return c.payloads(41, pane).size(); };
    for (const auto& [kind, request] : kinds) {
        for (auto [then, what] : cases) {
            const std::string pane = kind + "-" + what;
            SCOPED_TRACE(pane);
            std::string id;
            if (then != Then::NeverOpened) {
                id = open(c, pane, request);
                ASSERT_FALSE(id.empty());
            }
            std::size_t want = 1;
            if (then == Then::Pair) {
                c.emit_together({term_msg(41, pane, json::object()), term_msg(41, pane, json::object())});
                want = 2;
            } else {
                c.emit(term_msg(41, pane, json::object()));
            }
            if (then == Then::AlreadyClosed) {
                EXPECT_TRUE(eventually([&] { return answers(pane) == 1; }, std::chrono::seconds(5)));
                c.emit(term_msg(41, pane, json::object()));
                want = 2;
            }
            EXPECT_TRUE(eventually([&] { return answers(pane) >= want; }, std::chrono::seconds(5)))
                << json(c.lines()).dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(answers(pane), want) << json(c.lines()).dump();
            const auto closed = c.payloads(41, pane);
            if (!id.empty() && !closed.empty()) EXPECT_EQ(closed.front()["clientTransferId"], id);
        }
    }
    // Closed as it opens, or while it connects: the close is answered, and
    // nothing comes on the pane after that answer (no failure of the open).
    std::vector<std::string> gone;
    for (const auto& [kind, request] : kinds) {
        const std::string pane = kind + "-gone";
        SCOPED_TRACE(pane);
        c.emit_together({term_msg(40, pane, request), term_msg(41, pane, json::object())});
        EXPECT_TRUE(eventually([&] { return answers(pane) == 1; }, std::chrono::seconds(5))) << json(c.lines()).dump();
        gone.push_back(pane);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string pane = "sftp-connecting-" + std::to_string(i);
        c.emit(term_msg(40, pane, kinds[1].second));
        ASSERT_TRUE(c.wait_msg(24, pane, std::chrono::seconds(10))) << json(c.lines()).dump();
        c.emit(term_msg(41, pane, json::object()));
        EXPECT_TRUE(eventually([&] { return answers(pane) == 1; }, std::chrono::seconds(5))) << json(c.lines()).dump();
        gone.push_back(pane);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& pane : gone) EXPECT_EQ(after_close(c, pane), std::vector<json>{}) << pane;
    const auto text = log();
    EXPECT_EQ(lines_at(text, "error", "HandleSftp"), 0) << text;
    EXPECT_GE(lines_at(text, "info", "name=HandleSftp error="), 2) << text;
}

}  // namespace file_manager_process_test
}  // namespace velmora::test
