// Every way of opening SSH on the running server gives back what it took:
// after many opens and closes of terminals, file managers, headless shells
// and port forwards, also through a jump host, the process holds as many
// descriptors as before and each sshd serves as many connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/control/control_port_forward.hpp"
#include "base/dao/dao_session_record.hpp"
#include "forward_fixture.hpp"
#include "platform/service/service_session_record.hpp"
#include "remote/ssh/service_ssh.hpp"
#include "remote/ssh/service_ssh_history.hpp"
#include "sftp_routes_fixture.hpp"

namespace velmora::test {
namespace ssh_release_test {

using nlohmann::json;

constexpr int kCycles = 50;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What each open descriptor is, for the message of a failure.
std::string descriptor_list() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += " " + e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string();
    }
    return out;
}

class SshRelease : public SftpRoutesTest {
protected:
    void SetUp() override {
        SftpRoutesTest::SetUp();
        if (IsSkipped()) return;
        records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
        history = std::make_shared<SshHistoryService>(factory, devices, configs);
        terminals = std::make_shared<SshService>(ws, devices, history);
        terminal = std::make_shared<HandleSsh>(ws, devices, configs, records, terminals, factory);
        run_async(terminal->start());
        window = std::make_shared<RecordingSocket>();
        ws->join(WsManager::kAllRoom, window);
        forwards = app.require<PortForwardService>();
        manager = std::make_shared<ForwardManager>(ws, devices, configs, forwards, factory);
        app.add(manager);
        app.add(std::make_shared<PortForwardController>(forwards, manager));
    }

    // Runs `cycle` once to settle what the first use creates, then
    // kCycles times, and expects the descriptors and every sshd's
    // connections back at their figures after the first.
    void expect_released(const std::vector<const Sshd*>& peers, const std::function<void(int)>& cycle) {
        cycle(0);
        if (HasFatalFailure()) return;
        auto settled = [&](std::size_t fds, const std::vector<std::size_t>& conns) {
            // Not more than at the start (a socket of the first cycle may
            // still have been closing then).
            if (open_descriptors() > fds) return false;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (peers[i]->connections() != conns[i]) return false;
            }
            return true;
        };
        // What the first cycle left running (its own connections) ends first.
        std::vector<std::size_t> none(peers.size(), 0);
        ASSERT_TRUE(eventually([&] { return settled(open_descriptors(), none); }, std::chrono::seconds(20)))
            << "connections left by the first cycle";
        auto fds = open_descriptors();
        const auto at_start = descriptor_list();
        for (int i = 1; i <= kCycles; ++i) {
            cycle(i);
            if (HasFatalFailure()) return;
        }
        bool back = eventually([&] { return settled(fds, none); }, std::chrono::seconds(20));
        std::string conns;
        for (const auto* p : peers) conns += " " + std::to_string(p->connections());
        EXPECT_TRUE(back) << "descriptors " << open_descriptors() << " (at the start " << fds << "), connections"
                          << conns << "; open:" << descriptor_list() << "; at the start:" << at_start;
        auto n = factory->counts();
        EXPECT_EQ(n.channels + n.shared + n.hops + n.pending + n.inboxes + n.auth_requests, 0u);
    }

    // A terminal on `device`: opened, used and closed over the socket.
    void terminal_cycle(NodeClient& c, const std::string& device, int i) {
        auto session = "t" + std::to_string(i);
        c.emit(term_msg(20, session, json{{"size", term_size(24, 80)}, {"deviceId", device}}));
        ASSERT_TRUE(c.wait_msg(20, session, std::chrono::seconds(30))) << "terminal " << i << " did not open";
        c.emit(term_msg(22, session, "echo cycle-" + std::to_string(i) + "\r"));
        ASSERT_TRUE(c.wait_bytes(23, session, "cycle-" + std::to_string(i))) << c.bytes(23, session) << " lines " << c.lines().size();
        c.emit(term_msg(21, session));
        ASSERT_TRUE(c.wait_msg(21, session, std::chrono::seconds(30))) << "terminal " << i << " did not close";
    }

    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<SshHistoryService> history;
    std::shared_ptr<SshService> terminals;
    std::shared_ptr<HandleSsh> terminal;
    std::shared_ptr<RecordingSocket> window;
    std::shared_ptr<PortForwardService> forwards;
    std::shared_ptr<ForwardManager> manager;
};

TEST_F(SshRelease, terminals_give_back_their_sockets) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    expect_released({&sshd}, [&](int i) { terminal_cycle(c, id, i); });
}

TEST_F(SshRelease, terminals_through_a_jump_host_give_back_the_hop) {
    Sshd jump, target;
    REQUIRE_SSHD(jump);
    REQUIRE_SSHD(target);
    trust(jump);
    trust(target);
    auto hop = device_for(jump, "hop");
    auto id = device_for(target, "inner", hop);
    NodeClient c(server.port());
    connected(c);
    expect_released({&jump, &target}, [&](int i) { terminal_cycle(c, id, i); });
}

TEST_F(SshRelease, file_managers_give_back_their_sockets) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient c(server.port());
    connected(c);
    expect_released({&sshd}, [&](int i) {
        auto session = "f" + std::to_string(i);
        ASSERT_FALSE(open_session(c, session, id).empty()) << "file manager " << i << " did not open";
        c.emit(msg(41, session));
        ASSERT_FALSE(nth(c, 41, session).is_null()) << "file manager " << i << " did not close";
    });
}

TEST_F(SshRelease, headless_shells_give_back_their_sockets) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    expect_released({&sshd}, [&](int i) {
        auto session = "s" + std::to_string(i);
        ASSERT_EQ(post("/ssh/shell/open", {{"sessionId", session}, {"deviceId", id}})["code"], 200);
        ASSERT_EQ(post("/ssh/shell/close", {{"sessionId", session}})["code"], 200);
    });
}

TEST_F(SshRelease, port_forwards_give_back_their_sockets) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd, "lab");
    EchoServer echo;
    expect_released({&sshd}, [&](int i) {
        auto port = free_port();
        json rule{{"device_id", id},           {"name", "web"},         {"kind", 0},
                  {"bind_address", "127.0.0.1"}, {"bind_port", port},     {"target_host", "127.0.0.1"},
                  {"target_port", echo.port()},  {"enabled", true}};
        auto saved = post("/port_forward/insert", rule);
        ASSERT_EQ(saved["code"], 200) << saved;
        std::string rule_id = saved["data"]["id"];
        ASSERT_TRUE(eventually([&] { return !window->of(rule_id, 70).empty(); }, std::chrono::seconds(20)))
            << "forward " << i << " did not start: " << json(window->of(rule_id));
        {
            Client through(port);
            through.send("ping");
            ASSERT_EQ(through.read(4), "ping");
        }
        auto reply = http_request(server.port(), "DELETE", "/port_forward/delete/" + rule_id);
        ASSERT_EQ(json::parse(reply.body)["code"], 200) << reply.body;
    });
}

}  // namespace
}  // namespace velmora::test
