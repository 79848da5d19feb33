// The port-forward routes on the running server: saved rules start or stop
// their forwards in the background, lists show the live status, a delete
// stops the forward before the row goes, and every window hears of it.
#include <gtest/gtest.h>

#include "app/api_fixture.hpp"
#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "core/entity/term_base.hpp"
#include "forward_fixture.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"

namespace velmora::test {
namespace forward_routes_test {

using nlohmann::json;

// Drives the rules through HTTP requests and observes them in two ways: the status column of the
// lists, and the events that a recording window receives. Starts run in the background, so the
// tests wait on those events instead of on the reply.
class ForwardRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<DeviceDao>();
        started<GroupDao>();
        started<Group2DeviceDao>();
        started<ConfigSshDao>();
        started<ConfigTelnetDao>();
        started<ConfigRdpDao>();
        started<ConfigFtpDao>();
        started<ConfigSnmpDao>();
        started<PortForwardDao>();
        started<CommandAllowDao>();
        started<KnownHostDao>();
        started<ConfigKeyPairDao>();
        runtime::start();  // the background starts run on the process runtime
        // The window joins before a test can save a rule, so the first event of a start is
        // recorded too and event counts can be compared exactly.
        window = std::make_shared<RecordingSocket>();
        app.require<WsManager>()->join(WsManager::kAllRoom, window);
        ready();
    }

    // A device reaching `sshd` with its key, whose host key is trusted.
    std::string device_for(const Sshd& sshd) {
        // The rows are stored through the services in the order their ids are needed: the device
        // and the key pair first, then the SSH config that refers to both.
        entity::device::Model d;
        d.name = "lab";
        d.host = "127.0.0.1";
        d.type = 1;
        auto id = run(app.require<DeviceService>()->insert(std::move(d))).read()->id;
        entity::config_key_pair::Model k;
        k.name = "key";
        k.private_key = sshd.client_private_key();
        auto key_id = run(app.require<ConfigKeyPairService>()->insert(std::move(k))).read()->id;
        auto cfg = entity::config_ssh::make_default();
        entity::ConfigTermBase base;
        base.port = sshd.port();
        base.term = "xterm";
        base.username = sshd.user();
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        cfg.config_key_pair_id = key_id;
        run(app.require<ConfigSshService>()->insert(std::move(cfg)));
        // The host key is stored under the same address and port that the device and its config
        // use, so the background start finds it already trusted.
        run(app.require<KnownHostService>()->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519",
                                                            sshd.host_sha256()));
        return id;
    }
    // Builds a body of kind 0 without an id. Tests overwrite kind for other forwards and add the
    // id to turn the body into an update.
    json rule_body(const std::string& device, int bind_port, int target_port, bool enabled) {
        return {{"device_id", device}, {"name", "web"},       {"kind", 0},         {"bind_address", "127.0.0.1"},
                {"bind_port", bind_port}, {"target_host", "127.0.0.1"}, {"target_port", target_port},
                {"enabled", enabled}};
    }
    // The live status of `id` in select_all.
    int listed_status(const std::string& id) {
        auto all = envelope("GET", "/port_forward/select_all");
        for (const auto& r : all["data"]) {
            if (r["id"] == id) return r["status"];
        }
        // The rules here show 0, 1 or 2 as status, so -1 stands apart and means that the list has
        // no such row.
        return -1;
    }

    std::shared_ptr<RecordingSocket> window;
};

// Takes one rule through its whole life. The window keeps its events, so the expected counts add
// up: the starts bring the number of 70 events to 1, 2 and 3.
TEST_F(ForwardRoutes, saving_listing_and_deleting_rules_drive_their_forwards) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    EchoServer echo;
    auto device = device_for(sshd);
    auto port = free_port();

    // Insert answers with the stored row at once; the forward starts behind it.
    auto saved = envelope("POST", "/port_forward/insert", rule_body(device, port, echo.port(), true).dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    // The reply carries status 0 because it does not wait for the start; the running state shows
    // up later, in the events and the list.
    EXPECT_EQ(saved["data"]["status"], 0);
    std::string id = saved["data"]["id"];
    // The long limit leaves room for a full connection and login to a real sshd in the background.
    ASSERT_TRUE(eventually([&] { return !window->of(id, 70).empty(); }, std::chrono::seconds(20))) << json(window->of(id));
    EXPECT_EQ(window->of(id, 70)[0]["payload"], port);
    EXPECT_FALSE(window->of(id, 73).empty());
    EXPECT_EQ(listed_status(id), 1);
    auto by_device = envelope("GET", "/port_forward/select_by_device/" + device);
    ASSERT_EQ(by_device["data"].size(), 1u);
    EXPECT_EQ(by_device["data"][0]["status"], 1);
    // An unknown device gives an empty array, not an error.
    EXPECT_EQ(envelope("GET", "/port_forward/select_by_device/nobody")["data"], json::array());
    {
        Client c(port);
        c.send("through the route");
        // The text is 17 bytes long, so the read returns as soon as the whole echo is there and
        // does not need the connection to end.
        EXPECT_EQ(c.read(17), "through the route");
    }

    // Update to another port moves the forward.
    auto moved_port = free_port();
    auto body = rule_body(device, moved_port, echo.port(), true);
    // The id makes the same body refer to the stored row, so the update replaces the running
    // forward instead of adding a second rule.
    body["id"] = id;
    ASSERT_EQ(envelope("POST", "/port_forward/update", body.dump())["code"], 200);
    ASSERT_TRUE(eventually([&] { return window->of(id, 70).size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(window->of(id, 70)[1]["payload"], moved_port);
    // Checked once and without polling: when the start on the new port is reported, the old
    // listener has to be gone already.
    EXPECT_FALSE(port_accepts(port));

    // Disabling stops it.
    body["enabled"] = false;
    ASSERT_EQ(envelope("POST", "/port_forward/update", body.dump())["code"], 200);
    ASSERT_TRUE(eventually([&] { return window->of(id, 71).size() == 1; }));
    EXPECT_EQ(listed_status(id), 0);
    EXPECT_FALSE(port_accepts(moved_port));

    // Enable again, then delete: stopped first, then the row goes.
    body["enabled"] = true;
    ASSERT_EQ(envelope("POST", "/port_forward/update", body.dump())["code"], 200);
    ASSERT_TRUE(eventually([&] { return window->of(id, 70).size() == 3; }, std::chrono::seconds(20)));
    // The checks after this call do not poll. The delete has to answer only when the forward is
    // stopped, its port closed and its row gone.
    auto deleted = envelope("DELETE", "/port_forward/delete/" + id);
    EXPECT_EQ(deleted["code"], 200);
    // Two stop events in total, one from disabling and one from this delete. The move to another
    // port therefore reported no stop of its own.
    EXPECT_EQ(window->of(id, 71).size(), 2u);
    EXPECT_FALSE(port_accepts(moved_port));
    EXPECT_EQ(listed_status(id), -1);

    // A delete of an id without a row still reports it stopped.
    EXPECT_EQ(envelope("DELETE", "/port_forward/delete/never-stored")["code"], 200);
    EXPECT_EQ(window->of("never-stored", 71).size(), 1u);
}

// The server behind a running SOCKS forward dies: the rule fails with the
// reason, the listener goes, and the list shows the failed status.
TEST_F(ForwardRoutes, a_forward_whose_connection_dies_fails_and_closes_its_listener) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto device = device_for(sshd);
    auto port = free_port();
    // A SOCKS rule has no fixed target, since its clients name their destinations themselves; the
    // target port is therefore 0.
    auto body = rule_body(device, port, 0, true);
    body["kind"] = 2;
    auto saved = envelope("POST", "/port_forward/insert", body.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    std::string id = saved["data"]["id"];
    ASSERT_TRUE(eventually([&] { return !window->of(id, 70).empty(); }, std::chrono::seconds(20))) << json(window->of(id));
    EXPECT_EQ(listed_status(id), 1);
    EXPECT_TRUE(port_accepts(port));

    // Nobody stops the rule here. The forward has to notice the lost connection by itself.
    sshd.kill_all();
    ASSERT_TRUE(eventually([&] { return !window->of(id, 72).empty(); }, std::chrono::seconds(15))) << json(window->of(id));
    std::string text = window->of(id, 72)[0]["payload"];
    // rfind with position 0 is a prefix test: it gives 0 only if the text begins with these words,
    // whatever details follow.
    EXPECT_EQ(text.rfind("SSH connection closed", 0), 0u) << text;
    EXPECT_EQ(listed_status(id), 2);
    EXPECT_FALSE(port_accepts(port));
    // Gives a second failure or a late stop event time to arrive; the two checks below would
    // otherwise pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window->of(id, 72).size(), 1u);
    // A lost connection is reported as a failure only. The stop event comes later, when the rule
    // is really stopped by the delete.
    EXPECT_TRUE(window->of(id, 71).empty());

    // The failed rule is stopped and deleted like any other.
    EXPECT_EQ(envelope("DELETE", "/port_forward/delete/" + id)["code"], 200);
    EXPECT_EQ(window->of(id, 71).size(), 1u);
    EXPECT_EQ(window->of(id, 72).size(), 1u);
}

TEST_F(ForwardRoutes, a_rule_whose_start_fails_shows_status_2_and_bodies_without_kind_are_refused) {
    // No device row has this id, so the background start fails at the device lookup, before any
    // connection. The insert still answers 200 because the row itself was stored.
    auto saved = envelope("POST", "/port_forward/insert", rule_body("no-device", 0, 1, true).dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    std::string id = saved["data"]["id"];
    ASSERT_TRUE(eventually([&] { return !window->of(id, 72).empty(); }));
    EXPECT_EQ(window->of(id, 72)[0]["payload"], "device not found for device_id: no-device");
    EXPECT_EQ(listed_status(id), 2);

    auto without_kind = rule_body("d", 1, 1, true);
    // A missing kind must be refused and not filled in with a default, which could start a forward
    // of the wrong sort.
    without_kind.erase("kind");
    auto reply = call("POST", "/port_forward/insert", without_kind.dump());
    // With exceptions turned off, a body that is not JSON gives a discarded value. is_object is
    // then false, and the check below rests on the HTTP status alone.
    auto refused = json::parse(reply.body, nullptr, false);
    // The refusal may come as an HTTP status or as a code inside the envelope. The default of 200
    // keeps an object without a code from counting as a refusal.
    EXPECT_TRUE(reply.status != 200 || (refused.is_object() && refused.value("code", 200) != 200))
        << reply.status << " " << reply.body;
    // The one row is the rule whose start failed; the refused body left nothing behind.
    EXPECT_EQ(envelope("GET", "/port_forward/select_all")["data"].size(), 1u);

    // A batch insert starts nothing.
    auto batch = envelope("POST", "/port_forward/insert_batch", json::array({rule_body("d", 1, 1, true)}).dump());
    ASSERT_EQ(batch["code"], 200) << batch;
    std::string batch_id = batch["data"][0]["id"];
    // That nothing happens cannot be awaited, so the test pauses for a fixed time. The batch rule
    // is enabled, so a start would have left events by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(window->of(batch_id).empty());
}

}  // namespace
}  // namespace velmora::test
