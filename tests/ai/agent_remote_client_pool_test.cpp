// The assistant's client pool against real peers: sshd behind SSH and SFTP
// devices, telnetd behind Telnet devices, pyftpdlib behind FTP devices, all
// over a real app.db.
#include <gtest/gtest.h>

#include <future>

#include "ai/shared/agent_remote_client_pool.hpp"
#include "core/ai_tool_error.hpp"
#include "remote/ftp/client_transfer_ftp.hpp"
#include "remote/ftp_peers.hpp"
#include "remote/sftp/client_transfer.hpp"
#include "remote/ssh/client_ssh_shell.hpp"
#include "remote/ssh_fixture.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"
#include "remote/telnet_login_config.hpp"
#include "remote/telnet_peers.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace agent_remote_client_pool_test {

using namespace std::chrono_literals;
using Pool = AgentRemoteClientPool;

// The pool's failure text, or "no error".
template <class F>
std::string pool_error(F&& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        EXPECT_EQ(e.kind(), AiToolError::Kind::Execution);
        return e.text();
    }
    return "no error";
}

class PoolTest : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        telnet_configs = app.require<ConfigTelnetService>();
        ftp_configs = app.require<ConfigFtpService>();
    }

    std::unique_ptr<Pool> make_pool(Pool::Limits limits = {}) {
        return std::make_unique<Pool>(devices, ftp_configs, configs, telnet_configs, factory, limits);
    }

    std::string bare_device(const std::string& name) {
        entity::device::Model d;
        d.name = name;
        d.host = "127.0.0.1";
        d.type = 1;
        return run(devices->insert(std::move(d))).read()->id;
    }
    std::string telnet_device(std::uint16_t port, std::int16_t max_sessions, const std::string& name = "router") {
        auto id = bare_device(name);
        run(telnet_configs->insert(telnetd_login_config(id, port, max_sessions)));
        return id;
    }
    std::string ftp_device(std::uint16_t port, const std::string& name = "files") {
        auto id = bare_device(name);
        auto cfg = entity::config_ftp::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = "tester";
        base.password = "s3cret";
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        run(ftp_configs->insert(std::move(cfg)));
        return id;
    }
    std::string exec(const std::shared_ptr<ClientSshShell>& shell, const std::string& command) {
        try {
            return run_async(shell->exec(command, 20s)).output;
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Whether an open of the request's shell on the device is kept; the request is released after.
    bool opens_cached(Pool& pool, const std::string& key, const std::string& device) {
        (void)run_async(pool.get_or_open(key, device, kClientSshShell));
        const bool cached = pool.cached_count(key) > 0;
        pool.release(key);
        return cached;
    }
    static std::string telnet_key(std::uint16_t port) { return telnet::TelnetSessionGate::key("127.0.0.1", port); }
    static std::size_t telnet_active(std::uint16_t port) {
        return telnet::TelnetSessionGate::global().active(telnet_key(port));
    }

    std::shared_ptr<ConfigTelnetService> telnet_configs;
    std::shared_ptr<ConfigFtpService> ftp_configs;
};

TEST_F(PoolTest, a_request_reuses_its_client_per_device_and_kind_and_release_closes_them) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    auto pool = make_pool();

    auto first = run_async(pool->get_or_open("r1", id, kClientSshShell));
    auto again = run_async(pool->get_or_open("r1", id, kClientSshShell));
    EXPECT_EQ(first.ssh_shell(), again.ssh_shell()) << "one request, device and kind give one client";
    auto other = run_async(pool->get_or_open("r2", id, kClientSshShell));
    EXPECT_NE(other.ssh_shell(), first.ssh_shell());
    auto sftp = run_async(pool->get_or_open_sftp("r1", id));
    EXPECT_EQ(sftp.kind(), kClientSftp);
    EXPECT_NE(sftp.transfer(kClientSftp), nullptr);
    EXPECT_EQ(pool->cached_count("r1"), 2u);
    // The command shells of the device ride one SSH connection, one login.
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 1; })) << sshd.connections();
    EXPECT_EQ(exec(first.ssh_shell(), "echo pooled"), "pooled\n");

    // A client of another kind is refused by the accessor; the entry stays.
    EXPECT_EQ(pool_error([&] { (void)first.telnet(); }), "agent remote client kind mismatch");
    EXPECT_EQ(pool_error([&] { (void)first.transfer(kClientFtp); }), "agent remote client kind mismatch");
    EXPECT_EQ(pool->cached_count("r1"), 2u);

    // Release closes every client of the request, held or not, and no other.
    pool->release("r1");
    EXPECT_EQ(pool->cached_count("r1"), 0u);
    EXPECT_TRUE(eventually([&] { return exec(first.ssh_shell(), "true") == "ssh shell not opened"; }, 10s));
    EXPECT_EQ(exec(other.ssh_shell(), "echo still"), "still\n");
    // Unknown keys and a second release do nothing.
    pool->release("r1");
    pool->release("never-used");
    EXPECT_EQ(pool->cached_count("r2"), 1u);
}

// A released request's key is remembered for a while: an open for it in
// that time closes its client instead of caching it. A key released again
// is remembered from its later release.
TEST_F(PoolTest, a_released_key_is_remembered_from_its_last_release_and_then_forgotten) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    Pool::Limits limits;
    limits.released_memory = 3s;
    auto pool = make_pool(limits);
    auto caches = [&](const std::string& key) { return opens_cached(*pool, key, id); };
    pool->release("once");
    pool->release("twice");
    EXPECT_FALSE(caches("once"));
    // Times from the last release of "once": an open's own length (slow on a
    // busy machine) must not eat into the memory "twice" is checked within.
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(from + 1500ms);
    pool->release("twice");
    std::this_thread::sleep_until(from + 3100ms);
    pool->release("later");  // forgets what was released before the memory
    EXPECT_FALSE(caches("twice")) << "remembered from its second release";
    EXPECT_TRUE(caches("once"));
    std::this_thread::sleep_for(3100ms);
    pool->release("last");
    EXPECT_TRUE(caches("twice"));
}

// Released keys are remembered up to a count as well, the oldest release
// forgotten first; a key released again counts once, from its last release.
TEST_F(PoolTest, released_keys_are_remembered_up_to_a_count) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    Pool::Limits limits;
    limits.released_count = 3;
    auto pool = make_pool(limits);
    auto caches = [&](const std::string& key) { return opens_cached(*pool, key, id); };
    for (const auto* key : {"a", "b", "c", "a", "a", "a"}) pool->release(key);
    pool->release("d");                                       // remembered: c a d
    EXPECT_FALSE(caches("a")) << "its repeated releases took one place";  // c d a
    EXPECT_TRUE(caches("b")) << "the oldest release is forgotten";       // d a b
    EXPECT_FALSE(caches("d"));                                            // a b d
    EXPECT_TRUE(caches("c"));
}

TEST_F(PoolTest, opens_fail_with_their_checks_in_order_and_leave_nothing_behind) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto bare = bare_device("bare");
    // An SSH profile whose host key nobody trusted: a headless open fails at once.
    auto untrusted = device_for(sshd, "untrusted");
    auto pool = make_pool();
    struct Case {
        std::string device;
        std::int8_t kind;
        std::string error;
    } cases[] = {
        {"", 0, "device_id is empty"},
        {"", 1, "device_id is empty"},
        {"", 2, "device_id is empty"},
        {"", 3, "device_id is empty"},
        {"", 7, "device_id is empty"},
        {"000000", 0, "cannot run remote SSH against the local device"},
        {"000000", 1, "cannot run remote SSH against the local device"},
        {"000000", 7, "cannot run remote SSH against the local device"},
        {"000000", 2, "cannot run remote Telnet against the local device"},
        {"000000", 3, "cannot run remote FTP against the local device"},
        {"nope", 0, "device not found: nope"},
        {"nope", 2, "device not found: nope"},
        {"nope", 3, "device not found: nope"},
        {bare, 0, "config_ssh not found for device: " + bare},
        {bare, 7, "config_ssh not found for device: " + bare},
        {bare, 2, "config_telnet not found for device: " + bare},
        {bare, 3, "ftp open config_ftp not found for device_id=" + bare},
        {untrusted, 7, "unknown agent remote client kind=7"},
        {untrusted, -1, "unknown agent remote client kind=-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + " kind " + std::to_string(c.kind));
        EXPECT_EQ(pool_error([&] { run_async(pool->get_or_open("r", c.device, c.kind)); }), c.error);
    }
    for (std::int8_t kind : {kClientSshShell, kClientSftp}) {
        SCOPED_TRACE(int(kind));
        // The open's words and its hint, as the model reads them: no document inside the text.
        const auto error = pool_error([&] { run_async(pool->get_or_open("r", untrusted, kind)); });
        EXPECT_TRUE(nlohmann::json::parse(error, nullptr, false).is_discarded()) << error;
        EXPECT_NE(error.find("Host key verification failed"), std::string::npos) << error;
        EXPECT_NE(error.find("\nHint: The server's host key is not trusted yet"), std::string::npos) << error;
    }
    EXPECT_EQ(pool->cached_count("r"), 0u);
    EXPECT_EQ(factory->counts().channels, 0u);
    // Nothing is remembered: once the key is trusted the next call opens.
    trust(sshd);
    auto lease = run_async(pool->get_or_open("r", untrusted, kClientSshShell));
    EXPECT_EQ(pool->cached_count("r"), 1u);
}

TEST_F(PoolTest, a_ninth_shell_closes_the_oldest_unleased_one) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto pool = make_pool();
    std::vector<std::string> ids;
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(device_for(sshd, "d" + std::to_string(i)));
        leases.push_back(run_async(pool->get_or_open("r", ids.back(), kClientSshShell)));
    }
    // Every one is in use: none is closed, the request holds nine.
    EXPECT_EQ(pool->cached_count("r"), 9u);
    auto oldest = leases[0].ssh_shell();
    auto second = leases[1].ssh_shell();
    leases[1].reset();
    // The second is the oldest without a lease: it goes, the first stays.
    EXPECT_EQ(pool->cached_count("r"), 8u);
    EXPECT_TRUE(eventually([&] { return exec(second, "true") == "ssh shell not opened"; }, 10s));
    EXPECT_EQ(exec(oldest, "echo kept"), "kept\n");
    for (auto& l : leases) l.reset();
    EXPECT_EQ(pool->cached_count("r"), 8u);

    // A tenth, unleased at once: the oldest (the first) is closed now.
    auto tenth = device_for(sshd, "d9");
    run_async(pool->get_or_open("r", tenth, kClientSshShell)).reset();
    EXPECT_EQ(pool->cached_count("r"), 8u);
    EXPECT_TRUE(eventually([&] { return exec(oldest, "true") == "ssh shell not opened"; }, 10s));
}

TEST_F(PoolTest, eight_clients_of_each_kind_all_stay) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed";
    if (!PyFtpd::available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    TelnetdServer telnetd;
    ASSERT_TRUE(telnetd.ready());
    auto root = make_temp_dir("velmora-pool-ftp");
    PyFtpd ftpd(root, {});
    ASSERT_TRUE(ftpd.ready());
    trust(sshd);
    auto pool = make_pool();
    for (int i = 0; i < 8; ++i) {
        auto ssh = device_for(sshd, "s" + std::to_string(i));
        run_async(pool->get_or_open("r", ssh, kClientSshShell));
        run_async(pool->get_or_open("r", ssh, kClientSftp));
        run_async(pool->get_or_open("r", telnet_device(telnetd.port(), 10, "t" + std::to_string(i)), kClientTelnet));
        run_async(pool->get_or_open("r", ftp_device(ftpd.port(), "f" + std::to_string(i)), kClientFtp));
    }
    EXPECT_EQ(pool->cached_count("r"), 32u);
    EXPECT_EQ(telnet_active(telnetd.port()), 8u);
    run_async(pool->on_exit());
    EXPECT_EQ(pool->cached_count("r"), 0u);
    EXPECT_TRUE(eventually([&] { return telnet_active(telnetd.port()) == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }, 10s));
    std::filesystem::remove_all(root);
}

TEST_F(PoolTest, telnet_logins_wait_for_a_slot_of_the_host_and_a_request_logs_in_once) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed";
    TelnetdServer telnetd;
    ASSERT_TRUE(telnetd.ready());
    auto router = telnet_device(telnetd.port(), 2);
    auto pool = make_pool({.telnet_gate_wait = 30s});

    // Two calls of one request at once: one login, one shell.
    auto a = std::async(std::launch::async, [&] { return run_async(pool->get_or_open("r1", router, kClientTelnet)); });
    auto b = std::async(std::launch::async, [&] { return run_async(pool->get_or_open("r1", router, kClientTelnet)); });
    auto la = a.get();
    auto lb = b.get();
    EXPECT_EQ(la.telnet(), lb.telnet());
    EXPECT_EQ(telnet_active(telnetd.port()), 1u);
    auto second = run_async(pool->get_or_open("r2", router, kClientTelnet));
    EXPECT_EQ(telnet_active(telnetd.port()), 2u);

    // A third login waits until a slot is given back.
    auto third = std::async(std::launch::async, [&] { return run_async(pool->get_or_open("r3", router, kClientTelnet)); });
    EXPECT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().has_waiters(telnet_key(telnetd.port())); }));
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    pool->release("r1");
    auto lc = third.get();
    EXPECT_EQ(run_async(lc.telnet()->exec("echo third", 30s)), "third");

    // A login still waiting when its request ends closes its shell instead of keeping it.
    auto late = std::async(std::launch::async, [&] { return run_async(pool->get_or_open("r4", router, kClientTelnet)); });
    EXPECT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().has_waiters(telnet_key(telnetd.port())); }));
    pool->release("r4");
    pool->release("r2");
    auto ll = late.get();
    EXPECT_EQ(pool->cached_count("r4"), 0u);
    EXPECT_EQ(run_async(ll.telnet()->exec("echo late", 30s)), "late") << "the caller still has its command";
    ll.reset();
    EXPECT_TRUE(eventually([&] { return telnet_active(telnetd.port()) == 1; }, 10s)) << "only r3's shell is left";

    // No slot given back in time: the gate's own text.
    auto busy = run_async(pool->get_or_open("r5", router, kClientTelnet));
    auto impatient = make_pool({.telnet_gate_wait = 1s});
    EXPECT_EQ(pool_error([&] { run_async(impatient->get_or_open("r6", router, kClientTelnet)); }),
              "telnet " + telnet_key(telnetd.port()) +
                  " reached the concurrent connection limit 2 (max_sessions), no slot acquired after waiting 1s");
    EXPECT_EQ(impatient->cached_count("r6"), 0u);
    pool->release("r3");
    pool->release("r5");
}

TEST_F(PoolTest, failed_ftp_closes_are_logged_and_a_hanging_close_does_not_hold_the_exit) {
    if (!PyFtpd::available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    auto root = make_temp_dir("velmora-pool-ftp");
    PyFtpd refusing(root, {.quit = "refuse"});
    PyFtpd hanging(root, {.quit = "hang"});
    ASSERT_TRUE(refusing.ready() && hanging.ready());
    auto pool = make_pool();
    LogCapture logs;
    auto refused = ftp_device(refusing.port(), "refuses quit");
    auto hung = ftp_device(hanging.port(), "never answers quit");
    auto lease = run_async(pool->get_or_open("q", refused, kClientFtp));
    EXPECT_FALSE(run_async(lease.transfer(kClientFtp)->list_dir("/")).size() > 100);
    lease.reset();
    pool->release("q");
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : logs.lines()) {
            if (l.rfind("[ftp] ftp close failed error=ftp quit failed: ", 0) == 0) return true;
        }
        return false;
    }, 10s)) << "the refused QUIT is logged";

    // Release returns at once although the close never ends; exit gives up on it.
    run_async(pool->get_or_open("h1", hung, kClientFtp)).reset();
    pool->release("h1");
    run_async(pool->get_or_open("h2", hung, kClientFtp)).reset();
    auto exited = std::async(std::launch::async, [&] { run_async(pool->on_exit()); });
    EXPECT_EQ(exited.wait_for(60s), std::future_status::ready) << "on_exit waits a bounded time";
    EXPECT_EQ(pool->cached_count("h2"), 0u);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velmora::test
