// FTP and FTPS sessions of the file manager over the socket channel, driven
// by the real npm socket.io client against pyftpdlib and vsftpd: opening with
// protocol 7, browsing, transfers both ways in the three security modes, and
// failures that end as one error event with no session left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/http_fixture.hpp"
#include "core/entity/term_base.hpp"
#include "ftp_peers.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "ssh_fixture.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"
#include "transfer_cancel_scenario.hpp"

namespace velmora::test {
namespace ftp_file_manager_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Reads in binary and gives "" for a file that cannot be opened, so comparing with a non-empty
// expected text also catches a file that never arrived.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Byte i is (i * 151 + i / 5) mod 256: i = 0 gives 0, i = 1 gives 151, i = 2 gives 302 - 256 = 46,
// i = 5 gives 756 - 512 = 244. The i / 5 term breaks the plain 256-byte cycle, so the sequence
// repeats every 320 bytes. Every byte value occurs within that span, line feed and carriage return
// included, so a text-mode conversion on the way would change the content.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 151 + i / 5) & 0xFF);
    return s;
}

class FtpFileManager : public SshTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so on a machine without the peers no folder is
        // made and no server starts. TearDown still runs after that.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        if (!PyFtpd::available()) GTEST_SKIP() << "pyftpdlib or pyOpenSSL missing: install python3-pyftpdlib";
        SshTest::SetUp();
        ftp_configs = app.require<ConfigFtpService>();
        ws = std::make_shared<WsManager>();
        service = std::make_shared<SftpService>(ws);
        handle = std::make_shared<HandleSftp>(ws, service, devices, configs, factory, ftp_configs);
        // Manager, service and handler are wired and started, and the endpoint has its listener,
        // before server.start(), so a client that connects early finds something to answer it.
        run_async(handle->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        server.start(nullptr);
        root = make_temp_dir("velmora-ftp-fm");
        local = make_temp_dir("velmora-ftp-local");
    }
    void TearDown() override {
        // The paths are still empty when SetUp skipped before making them; only folders that were
        // really made are removed.
        if (!root.empty()) fs::remove_all(root);
        if (!local.empty()) fs::remove_all(local);
        TestCerts::discard();
        SshTest::TearDown();
    }

    // Stores a device and its FTP config and gives the device id that an open request names. A
    // std::nullopt user or password leaves the field unset, which the failing opens rely on; "" is
    // a value that is set but empty, as the anonymous logins use it.
    std::string ftp_device(std::uint16_t port, std::int16_t security, std::optional<std::string> user = "tester",
                           std::optional<std::string> password = "s3cret", bool ignore_cert = false) {
        entity::device::Model d;
        d.name = "ftp";
        d.host = "127.0.0.1";
        d.type = 1;
        // The device goes in first because the config row below refers to it by the id this insert
        // hands back.
        auto id = run(devices->insert(std::move(d))).read()->id;
        auto cfg = entity::config_ftp::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = std::move(user);
        base.password = std::move(password);
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        cfg.security = security;
        cfg.ignore_cert = ignore_cert;
        run(ftp_configs->insert(std::move(cfg)));
        return id;
    }

    static json msg(int type, const std::string& session, std::optional<json> data = std::nullopt) {
        return term_msg(type, session, std::move(data));
    }
    // Filters all that the client has received so far down to one session, as pairs of event type
    // and payload. Lines without "msg", such as the one marked "connected", are passed over.
    static std::vector<std::pair<int, json>> of_session(NodeClient& c, const std::string& session) {
        std::vector<std::pair<int, json>> out;
        for (const auto& l : c.lines()) {
            if (l.contains("msg") && l["msg"]["session_id"] == session) {
                out.emplace_back(l["msg"]["type"].get<int>(), l["msg"]["payload"]);
            }
        }
        return out;
    }
    // Waits for the event number n, counted from 0, among those of this type and session, and
    // gives its payload, or a null json when the limit runs out. For example nth(c, 41, "f1", 1)
    // passes over the first 41 and gives the second. A limit of 1ms amounts to a look at what is
    // already there.
    static json nth(NodeClient& c, int type, const std::string& session, std::size_t n = 0,
                    std::chrono::milliseconds limit = 15s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // Each round scans the whole log again, so the count restarts with it; keeping it
            // across rounds would count the same event twice.
            std::size_t seen = 0;
            for (const auto& [t, p] : of_session(c, session)) {
                // The type is tested first, so seen grows only on matching events.
                if (t == type && seen++ == n) return p;
            }
            std::this_thread::sleep_for(5ms);
        }
        return json();
    }
    // ASSERT_TRUE returns without a value, so this helper has to be void.
    static void connected(NodeClient& c) {
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    }
    // Opens an FTP session and gives its client-transfer id ("" on failure).
    std::string open_ftp(NodeClient& c, const std::string& session, const std::string& device_id) {
        c.emit(msg(40, session, json{{"deviceId", device_id}, {"protocol", 7}}));
        // The failure text is looked up only after this wait has run out, which is why 1ms is
        // enough for it below. ADD_FAILURE does not leave the function, so callers check the
        // returned id for "" before they go on.
        auto opened = nth(c, 40, session, 0, 20s);
        if (opened.is_null()) {
            ADD_FAILURE() << "no open event; error: " << nth(c, 51, session, 0, 1ms).dump();
            return {};
        }
        return opened["clientTransferId"];
    }
    static json transfer(const std::string& from, const std::vector<std::string>& names, const std::string& to,
                         const std::string& side, const std::string& source, const std::string& target) {
        // The side session is a name chosen by the caller: the finish and the progress of the
        // transfer are reported on it, not on the session that sent the request.
        return json{{"names", names}, {"sourcePath", from}, {"targetPath", to}, {"sideSessionId", side},
                    {"sourceClientTransferId", source}, {"targetClientTransferId", target}};
    }
    // Runs one transfer and gives the error text, or "" when it finished.
    std::string run_transfer(NodeClient& c, const json& data, const std::string& side) {
        // The request is sent on "req-" + side; a finish is a 49 on the side session, while a
        // failure is a 51 on the request's own session. Both are looked up at index 0, so each
        // call needs a side name not used before on this client, or an earlier result would be
        // taken for this one.
        c.emit(msg(49, "req-" + side, data));
        auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            if (!nth(c, 49, side, 0, 1ms).is_null()) return "";
            auto err = nth(c, 51, "req-" + side, 0, 1ms);
            if (!err.is_null()) return err["message"];
            std::this_thread::sleep_for(10ms);
        }
        return "timed out";
    }

    // One server for each security mode, serving folders of `root`:
    // pyftpdlib plain and explicit FTPS, vsftpd implicit FTPS; `rate` caps
    // each data connection (0: no cap).
    struct ThreeModes {
        struct Side {
            std::string name;
            std::string device;
            std::string dir;  // on the server
            fs::path disk;    // the same folder on this machine
        };
        // Each pyftpdlib folder is made before its server is constructed on it. The first argument
        // of implicit is the same 2 that sides() stores as the security of its device.
        ThreeModes(FtpFileManager& t, unsigned rate)
            : self(t),
              plain(folder(t.root / "plain"), {.throttle = rate}),
              explicit_tls(folder(t.root / "tls"), {.tls = true, .throttle = rate}),
              implicit(2, rate) {}
        static fs::path folder(fs::path p) {
            fs::create_directories(p);
            return p;
        }
        bool ready() const { return plain.ready() && explicit_tls.ready() && implicit.ready(); }
        // Every call inserts three new devices, so a test calls it once and keeps the result. The
        // empty dir of the pyftpdlib sides lets callers append directly: "" + "/up" is "/up",
        // while the vsftpd side gives "/pub/up".
        std::vector<Side> sides() {
            return {{"plain", self.ftp_device(plain.port(), 0), "", self.root / "plain"},
                    {"explicit", self.ftp_device(explicit_tls.port(), 1), "", self.root / "tls"},
                    {"implicit", self.ftp_device(implicit.port(), 2, "anonymous", ""), "/pub",
                     implicit.root() / "pub"}};
        }
        FtpFileManager& self;
        PyFtpd plain, explicit_tls;
        Vsftpd implicit;
    };

    std::shared_ptr<ConfigFtpService> ftp_configs;
    std::shared_ptr<WsManager> ws;
    std::shared_ptr<SftpService> service;
    std::shared_ptr<HandleSftp> handle;
    // Declared after the manager, service and handler, so it is destroyed before this fixture lets
    // go of them.
    ServerFixture server;
    fs::path root;
    fs::path local;
};

TEST_F(FtpFileManager, protocol_7_opens_with_one_step_then_browses) {
    PyFtpd ftpd(root, {});
    ASSERT_TRUE(ftpd.ready());
    auto id = ftp_device(ftpd.port(), 0);
    NodeClient c(server.port());
    connected(c);
    const std::string ftp = open_ftp(c, "f1", id);
    ASSERT_FALSE(ftp.empty());
    auto events = of_session(c, "f1");
    // The open event has already arrived, so anything sent before it is in the log too: exactly
    // one step and then the open, with no further steps.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 24);
    EXPECT_EQ(events[0].second["clientTransferId"], ftp);
    EXPECT_EQ(events[0].second["step"]["step_type"], 300);
    EXPECT_EQ(events[0].second["step"]["progress"], 100);
    // Comparing the whole pair also rules out extra fields. The path is empty here; the start
    // folder is asked for separately with 42 below.
    EXPECT_EQ(events[1], (std::pair<int, json>{40, {{"clientTransferId", ftp}, {"path", ""}}}));

    c.emit(msg(42, "f1", json{{"clientTransferId", ftp}}));
    EXPECT_EQ(nth(c, 42, "f1")["path"], "/");
    // Made straight on the server's disk after the session opened, so the listing has to show the
    // folder's present state.
    fs::create_directory(root / "dir");
    std::ofstream(root / "dir/a.txt") << "abc";
    c.emit(msg(43, "f1", json{{"clientTransferId", ftp}, {"path", "/dir"}}));
    auto listed = nth(c, 43, "f1");
    ASSERT_FALSE(listed.is_null()) << nth(c, 51, "f1", 0, 1ms).dump();
    bool found = false;
    for (const auto& e : listed["entries"]) {
        if (e["name"] == "a.txt") {
            found = true;
            EXPECT_EQ(e["path"], "/dir/a.txt");
            EXPECT_EQ(e["size"], 3);
            EXPECT_EQ(e["kind"], "file");
        }
    }
    EXPECT_TRUE(found) << listed.dump();
    // 420 is decimal for octal 644, a valid mode, so the refusal is about chmod itself and not
    // about the argument.
    c.emit(msg(46, "f1", json{{"clientTransferId", ftp}, {"path", "/dir"}, {"names", {"a.txt"}}, {"mode", 420}}));
    EXPECT_EQ(nth(c, 51, "f1")["message"], "ftp does not support chmod");

    // Create, rename and delete reach the server.
    c.emit(msg(47, "f1", json{{"clientTransferId", ftp}, {"path", "/dir/x/y"}, {"name", "n.txt"}, {"kind", "file"}}));
    // The chmod refusal above was error 0 of this session, so a new error would be at index 1; the
    // same holds for the next two steps.
    ASSERT_FALSE(nth(c, 47, "f1").is_null()) << nth(c, 51, "f1", 1, 1ms).dump();
    // Neither x nor y existed, so creating the file had to make both folders first.
    EXPECT_TRUE(fs::is_regular_file(root / "dir/x/y/n.txt"));
    c.emit(msg(45, "f1", json{{"clientTransferId", ftp}, {"path", "/dir"}, {"fromName", "a.txt"}, {"toName", "b.txt"}}));
    ASSERT_FALSE(nth(c, 45, "f1").is_null()) << nth(c, 51, "f1", 1, 1ms).dump();
    EXPECT_TRUE(fs::exists(root / "dir/b.txt"));
    // x still holds y/n.txt, so this covers deleting a folder with content next to a plain file.
    c.emit(msg(48, "f1", json{{"clientTransferId", ftp}, {"path", "/dir"}, {"names", {"x", "b.txt"}}}));
    ASSERT_FALSE(nth(c, 48, "f1").is_null()) << nth(c, 51, "f1", 1, 1ms).dump();
    EXPECT_FALSE(fs::exists(root / "dir/x"));
    EXPECT_FALSE(fs::exists(root / "dir/b.txt"));
    EXPECT_FALSE(nth(c, 50, "f1").is_null());

    // Closing answers 41 once; a later close finds nothing and is answered naming no side.
    c.emit(msg(41, "f1"));
    EXPECT_EQ(nth(c, 41, "f1")["clientTransferId"], ftp);
    c.emit(msg(41, "f1"));
    EXPECT_EQ(nth(c, 41, "f1", 1)["clientTransferId"], "");
    // Gives a surplus answer time to arrive before the closes are counted; without the pause a
    // third 41 could slip in after the count.
    std::this_thread::sleep_for(300ms);
    int closes = 0;
    for (const auto& [t, p] : of_session(c, "f1")) closes += t == 41;
    EXPECT_EQ(closes, 2);
}

TEST_F(FtpFileManager, transfers_both_ways_in_the_three_security_modes) {
    if (!TestCerts::get().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    if (!Vsftpd::available()) GTEST_SKIP() << "vsftpd is not installed";
    // Named so that it lives until the test ends. The devices from sides() leave ignore_cert off,
    // so the two TLS sides open only when the server's certificate passes the check.
    TrustTestCa trust;
    ThreeModes modes(*this, 0);
    ASSERT_TRUE(modes.ready());
    std::vector<ThreeModes::Side> sides;
    // The test does not make the "in" folders itself; the uploads go to a path below each server's
    // folder.
    for (const auto& m : modes.sides()) sides.push_back({m.name, m.device, m.dir + "/in", m.disk / "in"});
    NodeClient c(server.port());
    connected(c);
    const std::string disk = handle->local_client_transfer_id();
    fs::create_directories(local / "src/tree");
    // 3 * 1048576 + 5 = 3145733 bytes: large enough to take many reads, and the odd five bytes
    // leave a partial block at the end.
    const std::string big = pattern((3 << 20) + 5);
    std::ofstream(local / "src/tree/big.bin", std::ios::binary) << big;
    std::ofstream(local / "src/top.txt") << "top";
    for (const auto& s : sides) {
        SCOPED_TRACE(s.name);
        const std::string ftp = open_ftp(c, "s-" + s.name, s.device);
        ASSERT_FALSE(ftp.empty());
        // One request carries a folder and a single file, so both the recursive and the plain path
        // are used.
        EXPECT_EQ(run_transfer(c, transfer((local / "src").string(), {"tree", "top.txt"}, s.dir, "up-" + s.name,
                                           disk, ftp),
                               "up-" + s.name),
                  "");
        // Read from the server's own disk and not through FTP, so an upload fault cannot be hidden
        // by a matching fault in the download.
        EXPECT_EQ(read_file(s.disk / "tree/big.bin"), big);
        EXPECT_EQ(read_file(s.disk / "top.txt"), "top");
        // A separate folder for each mode, so a file left by an earlier mode cannot satisfy the
        // checks of a later one.
        const fs::path back = local / ("back-" + s.name);
        EXPECT_EQ(run_transfer(c, transfer(s.dir, {"tree", "top.txt"}, back.string(), "down-" + s.name, ftp, disk),
                               "down-" + s.name),
                  "");
        EXPECT_EQ(read_file(back / "tree/big.bin"), big);
        EXPECT_EQ(read_file(back / "top.txt"), "top");
        // The download's last progress carries its finished totals.
        json last;
        // No break: each 57 overwrites the one before, which leaves the last progress in the log.
        for (const auto& [type, p] : of_session(c, "down-" + s.name))
            if (type == 57) last = p;
        EXPECT_EQ(last["finish"], true);
        // The three extra bytes are "top" in top.txt: 3145733 + 3 = 3145736, so the totals span
        // the whole request and not just its last file.
        EXPECT_EQ(last["transferDone"], big.size() + 3);
        EXPECT_EQ(last["transferTotal"], big.size() + 3);
        EXPECT_GT(last["speed"], 0);
        // One session cannot be both ends.
        EXPECT_EQ(run_transfer(c, transfer(s.dir, {"top.txt"}, s.dir + "/copy", "same-" + s.name, ftp, ftp),
                               "same-" + s.name),
                  "ftp transfer within one session is not supported");
    }
}

TEST_F(FtpFileManager, a_cancelled_transfer_leaves_its_target_as_it_was_in_the_three_security_modes) {
    if (!TestCerts::get().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    if (!Vsftpd::available()) GTEST_SKIP() << "vsftpd is not installed";
    TrustTestCa trust;
    // 2u << 20 is 2097152. The cap slows the data connections so that a transfer is still running
    // when the cancel reaches it; at full speed a local copy could finish first.
    ThreeModes modes(*this, 2u << 20);
    ASSERT_TRUE(modes.ready());
    const auto sides = modes.sides();
    NodeClient c(server.port());
    connected(c);
    const std::string disk = handle->local_client_transfer_id();
    for (const auto& s : sides) {
        SCOPED_TRACE(s.name);
        const std::string ftp = open_ftp(c, "c-" + s.name, s.device);
        ASSERT_FALSE(ftp.empty());
        // Uploads and downloads get folders of their own, so what one scenario leaves behind
        // cannot affect the other's check of its target.
        for (const char* dir : {"up", "down"}) {
            fs::create_directories(s.disk / dir);
            fs::create_directories(local / s.name / dir);
            // vsftpd's anonymous user writes there too.
            fs::permissions(s.disk / dir, fs::perms::all);
        }
        // The arguments are source id, target id, source path, target path, then the source and
        // target folders as seen on this machine. The download below swaps the two sides in each
        // pair.
        TransferCancelScenario(c, {disk, ftp, (local / s.name / "up").string(), s.dir + "/up", local / s.name / "up",
                                   s.disk / "up"},
                               "up-" + s.name)
            .run();
        TransferCancelScenario(c, {ftp, disk, s.dir + "/down", (local / s.name / "down").string(), s.disk / "down",
                                   local / s.name / "down"},
                               "down-" + s.name)
            .run();
    }
}

TEST_F(FtpFileManager, an_upload_finds_its_folder_under_a_parent_that_cannot_be_listed) {
    // Has to exist before the server starts refusing listings of its parent, since the first
    // upload goes into this folder itself.
    fs::create_directories(root / "closed/home");
    PyFtpd ftpd(root, {.closed = "closed"});
    ASSERT_TRUE(ftpd.ready());
    NodeClient c(server.port());
    connected(c);
    const std::string ftp = open_ftp(c, "h", ftp_device(ftpd.port(), 0));
    ASSERT_FALSE(ftp.empty());
    c.emit(msg(43, "h", json{{"clientTransferId", ftp}, {"path", "/closed"}}));
    // Makes sure the premise holds: were the parent listable, the uploads below would prove
    // nothing about finding a folder without it.
    ASSERT_FALSE(nth(c, 51, "h").is_null()) << "the parent was listed";
    const std::string disk = handle->local_client_transfer_id();
    fs::create_directories(local / "src/tree");
    std::ofstream(local / "src/notes.txt") << "notes";
    std::ofstream(local / "src/tree/leaf.txt") << "leaf";
    // Into the folder itself, then under a missing tail of it.
    EXPECT_EQ(run_transfer(c, transfer((local / "src").string(), {"notes.txt"}, "/closed/home", "in", disk, ftp), "in"),
              "");
    EXPECT_EQ(read_file(root / "closed/home/notes.txt"), "notes");
    EXPECT_EQ(run_transfer(c, transfer((local / "src").string(), {"tree"}, "/closed/home/made/deeper", "tail", disk, ftp),
                           "tail"),
              "");
    // Both "made" and "deeper" were missing, so the upload had to create two levels below the
    // existing folder before the tree itself.
    EXPECT_EQ(read_file(root / "closed/home/made/deeper/tree/leaf.txt"), "leaf");
    // The probing leaves the session where it started.
    c.emit(msg(42, "h2", json{{"clientTransferId", ftp}}));
    // The request went out on "h2" although "h" opened the session: the transfer id picks the FTP
    // session, and the answer comes back on the session that asked.
    EXPECT_EQ(nth(c, 42, "h2")["path"], "/");
}

// Both servers: pyftpdlib, and vsftpd, whose listing pads its columns.
TEST_F(FtpFileManager, names_with_blanks_at_either_end_round_trip) {
    PyFtpd ftpd(root, {});
    ASSERT_TRUE(ftpd.ready());
    // Mode 0, matching the security 0 of its device below, so this vsftpd is reached without TLS.
    Vsftpd vsftpd(0);
    ASSERT_TRUE(vsftpd.ready());
    // Trimming would break each of these: "   " would become empty, and " both  " and " both ",
    // which differ by one trailing blank, would fall together.
    const std::vector<std::string> names{" lead", "trail ", "   ", " both  ", " both "};
    struct Server {
        std::string name, device, dir;
        fs::path disk;  // `dir` on this machine
    };
    const std::vector<Server> servers = {
        {"pyftpdlib", ftp_device(ftpd.port(), 0), "", root},
        {"vsftpd", ftp_device(vsftpd.port(), 0, "anonymous", ""), "/pub", vsftpd.root() / "pub"},
    };
    NodeClient c(server.port());
    connected(c);
    const std::string disk = handle->local_client_transfer_id();
    for (const auto& srv : servers) {
        SCOPED_TRACE(srv.name);
        fs::create_directories(srv.disk / "names");
        fs::create_directories(srv.disk / "back");
        fs::permissions(srv.disk / "back", fs::perms::all);  // vsftpd writes as its own user
        // Each file holds its own name in brackets, so content that ends up under a neighbouring
        // name is noticed.
        for (const auto& n : names) std::ofstream(srv.disk / "names" / n) << "[" << n << "]";
        const std::string ftp = open_ftp(c, srv.name, srv.device);
        ASSERT_FALSE(ftp.empty());
        c.emit(msg(43, srv.name, json{{"clientTransferId", ftp}, {"path", srv.dir + "/names"}}));
        auto listed = nth(c, 43, srv.name);
        ASSERT_FALSE(listed.is_null()) << nth(c, 51, srv.name, 0, 1ms).dump();
        std::set<std::string> seen;
        for (const auto& e : listed["entries"]) {
            // An entry of kind "parent" is not one of the files made above, so it is left out of
            // the comparison.
            if (e["kind"] != "parent") seen.insert(e["name"].get<std::string>());
        }
        // Equality of the sets catches a name that is missing or altered as well as one that
        // should not be there.
        EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
        const fs::path down = local / srv.name;
        EXPECT_EQ(run_transfer(c, transfer(srv.dir + "/names", names, down.string(), "down-" + srv.name, ftp, disk),
                               "down-" + srv.name),
                  "");
        // Sends back the files just downloaded, so it depends on the step before. The target is
        // "back" and not "names", or the originals would hide a failed upload.
        EXPECT_EQ(run_transfer(c, transfer(down.string(), names, srv.dir + "/back", "up-" + srv.name, disk, ftp),
                               "up-" + srv.name),
                  "");
        for (const auto& n : names) {
            SCOPED_TRACE("[" + n + "]");
            EXPECT_EQ(read_file(down / n), "[" + n + "]");
            EXPECT_EQ(read_file(srv.disk / "back" / n), "[" + n + "]");
        }
    }
}

// A created name with folders in it makes the missing ones on the server.
TEST_F(FtpFileManager, a_created_name_makes_its_missing_folders) {
    PyFtpd ftpd(root, {});
    ASSERT_TRUE(ftpd.ready());
    NodeClient c(server.port());
    connected(c);
    const std::string ftp = open_ftp(c, "mk", ftp_device(ftpd.port(), 0));
    ASSERT_FALSE(ftp.empty());
    fs::create_directories(root / "box");
    struct Make {
        std::string name, kind;
        fs::path made;  // below "box"
    };
    // The second row repeats the first: a folder that already exists must not be an error. The
    // third ends in a slash, which must not add an empty last part. In the last one only f.txt is
    // a file, and n1 and n2 become folders.
    const std::vector<Make> makes = {
        {"d1/d2", "directory", "d1/d2"},
        {"d1/d2", "directory", "d1/d2"},
        {"d1/d2/d3/", "directory", "d1/d2/d3"},
        {"n1/n2/f.txt", "file", "n1/n2/f.txt"},
    };
    int n = 0;
    for (const auto& m : makes) {
        SCOPED_TRACE("[" + m.name + "]");
        // A session name for each request keeps index 0 right in the lookups: every answer or
        // error found belongs to this row.
        const std::string session = "mk" + std::to_string(n++);
        c.emit(msg(47, session, json{{"clientTransferId", ftp}, {"path", "/box"}, {"name", m.name}, {"kind", m.kind}}));
        auto made = nth(c, 47, session);
        ASSERT_FALSE(made.is_null()) << nth(c, 51, session, 0, 1ms).dump();
        // The answer names the folder the request was made in, not the deepest one created.
        EXPECT_EQ(made["path"], "/box");
        // The two checks together settle the kind: for a file row the first expects false and the
        // second true.
        EXPECT_EQ(fs::is_directory(root / "box" / m.made), m.kind == "directory");
        EXPECT_EQ(fs::is_regular_file(root / "box" / m.made), m.kind == "file");
    }
    c.emit(msg(47, "up", json{{"clientTransferId", ftp}, {"path", "/box"}, {"name", "d1/../../x"}, {"kind", "directory"}}));
    // From /box the name would resolve to /x, outside the folder it was asked for in. It is
    // refused whole, so the check below looks for x directly under root.
    EXPECT_EQ(nth(c, 51, "up")["message"], "sftp create invalid entry name: d1/../../x");
    EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(FtpFileManager, failed_opens_are_one_error_and_leave_nothing_mapped) {
    PyFtpd ftpd(root, {});
    ASSERT_TRUE(ftpd.ready());
    if (!TestCerts::get().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    PyFtpd self_signed(root, {.tls = true, .self_signed = true});
    ASSERT_TRUE(self_signed.ready());
    NodeClient c(server.port());
    connected(c);
    // A working session next to the failing ones keeps working.
    const std::string good = open_ftp(c, "good", ftp_device(ftpd.port(), 0));
    ASSERT_FALSE(good.empty());
    // Stored without an FTP config row, which ftp_device would have added; this is the device
    // behind the last case.
    entity::device::Model bare;
    bare.name = "no ftp config";
    bare.host = "127.0.0.1";
    auto bare_id = run(devices->insert(std::move(bare))).read()->id;
    // The rows vary one setting each. Security 3 and -1 lie just outside the accepted 0 to 2, and
    // the self-signed row keeps ignore_cert off so that the TLS upgrade has to fail.
    struct Case {
        std::string device;
        std::string text;  // whole, or a prefix when it ends with "*"
    } cases[] = {
        {ftp_device(ftpd.port(), 3), "ftp security invalid: 3"},
        {ftp_device(ftpd.port(), -1), "ftp security invalid: -1"},
        {ftp_device(0, 0), "ftp port invalid"},
        {ftp_device(ftpd.port(), 0, std::nullopt), "ftp username missing"},
        {ftp_device(ftpd.port(), 0, "tester", std::nullopt), "ftp password missing"},
        {ftp_device(ftpd.port(), 0, "tester", "wrong"), "ftp login failed: Invalid response: [530] Authentication failed."},
        {ftp_device(self_signed.port(), 1), "ftps explicit upgrade failed: Secure error: *"},
        {bare_id, "ftp open config_ftp not found for device_id=" + bare_id},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // A new session for each row, so that the first 51 and 41 found are those of this open and
        // not of an earlier row.
        const std::string session = "bad" + std::to_string(n++);
        c.emit(msg(40, session, json{{"deviceId", k.device}, {"protocol", 7}}));
        auto err = nth(c, 51, session);
        ASSERT_FALSE(err.is_null());
        const std::string text = err["message"];
        if (k.text.ends_with('*')) {
            // Drops the star and asks rfind to match at position 0 only, which makes it a
            // starts-with test: the text may go on after "Secure error: " but must begin with it.
            EXPECT_EQ(text.rfind(k.text.substr(0, k.text.size() - 1), 0), 0u) << text;
        } else {
            EXPECT_EQ(text, k.text);
        }
        // Nothing stays mapped: a close is answered naming no side.
        c.emit(msg(41, session));
        EXPECT_EQ(nth(c, 41, session)["clientTransferId"], "");
        // The close has been answered by now, so an open event for this session would already be
        // in the log and a brief look is enough.
        EXPECT_TRUE(nth(c, 40, session, 0, 1ms).is_null());
    }
    // With the check off, the self-signed server is accepted.
    EXPECT_FALSE(open_ftp(c, "ignoring", ftp_device(self_signed.port(), 1, "tester", "s3cret", true)).empty());
    c.emit(msg(42, "good", json{{"clientTransferId", good}}));
    // Asked after all the failures, so it shows that none of them took the working session down.
    EXPECT_EQ(nth(c, 42, "good")["path"], "/");
}

TEST_F(FtpFileManager, a_close_ends_an_open_that_is_still_connecting) {
    SilentListener silent;
    NodeClient c(server.port());
    connected(c);
    // No time-out: only the close ends the wait for the greeting.
    c.emit(msg(40, "slow", json{{"deviceId", ftp_device(silent.port(), 0)}, {"protocol", 7}}));
    // Lets the open get as far as waiting on the server; a close sent right away could arrive
    // before there was anything to give up.
    std::this_thread::sleep_for(300ms);
    c.emit(msg(41, "slow"));
    // The short limit is part of the check: the close must be answered while the server is still
    // silent, not once some later time-out ends the open.
    EXPECT_FALSE(nth(c, 41, "slow", 0, 5s).is_null());
    // Leaves time for a late open, error or second close, so that the checks for their absence
    // below mean something.
    std::this_thread::sleep_for(300ms);
    // The close answers for the open it gave up: nothing else on the pane.
    EXPECT_TRUE(nth(c, 40, "slow", 0, 1ms).is_null());
    EXPECT_TRUE(nth(c, 51, "slow", 0, 1ms).is_null());
    int closes = 0;
    for (const auto& [t, p] : of_session(c, "slow")) closes += t == 41;
    EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace velmora::test
