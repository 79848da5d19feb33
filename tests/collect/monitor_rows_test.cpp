// The monitoring rows' own uniqueness (40093) for every writer, the cloud
// merge filter, and the cascade of an inventory device's deletion.
#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "base/service/ai_crud_service.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"
#include "monitor_fixture.hpp"
#include "platform/service/service_group.hpp"

namespace velmora::test {
namespace monitor_rows_test {

using nlohmann::json;

// Runs the task to its end and turns the result into one comparable string: "ok" on success,
// "code:message" when find_biz_error finds a business error, otherwise the plain exception text. A
// check against "40093:" plus an id therefore pins the code and the named holder together.
std::string failure(auto task) {
    try {
        run(std::move(task));
    } catch (const std::exception& e) {
        auto* biz = find_biz_error(e);
        return biz ? std::to_string(biz->code) + ":" + biz->message : e.what();
    }
    return "ok";
}

TEST_F(MonitorApi, a_second_job_device_or_link_is_refused_with_40093_naming_the_holder) {
    start_monitoring();
    auto jd = job_device();
    const std::string device_id = RawDb(file).one("SELECT device_id FROM job_device");
    json twin = {{"id", ""}, {"device_id", device_id}, {"enabled", true}, {"updated_at", 0}};
    EXPECT_EQ(envelope("POST", "/job_device/insert", twin.dump()), (json{{"code", 40093}, {"message", jd}}));
    // The batch insert makes no such check.
    EXPECT_EQ(ok_data("POST", "/job_device/insert_batch", json::array({twin}).dump()).size(), 1u);
    // The batch insert left a second row for the same device. Raw SQL goes around the DAO, so
    // load() must follow for it to see that only jd is left; otherwise later 40093 messages could
    // rest on stale rows.
    RawDb(file).exec("DELETE FROM job_device WHERE id <> '" + jd + "'");
    run(app.require<JobDeviceDao>()->load());

    auto link = save_with_job(jd, tcp_indicator("a", "80"));
    // Uniqueness here is the pair of job device and job indicator. Both are copied from the saved
    // link and the id is blank, so the refusal has to name that link's id.
    json second = {{"id", ""}, {"interval_secs", 60}, {"job_device_id", jd}, {"job_indicator_id", link["job_indicator_id"]}};
    EXPECT_EQ(envelope("POST", "/job_device_2_indicator/insert", second.dump()), (json{{"code", 40093}, {"message", link["id"]}}));

    // The assistant's writes and a cloud import take the same path.
    AiCrudOver<JobDeviceService, 9> assistant(app.require<JobDeviceService>());
    EXPECT_EQ(failure(assistant.insert(twin)), "40093:" + jd);
    AiCrudOver<JobDevice2IndicatorService, 9> links(app.require<JobDevice2IndicatorService>());
    EXPECT_EQ(failure(links.insert(second)), "40093:" + link["id"].get<std::string>());
    // A job device that something already references is accepted beside another.
    RawDb(file).exec("INSERT INTO job_device_2_indicator (id, interval_secs, job_device_id, job_indicator_id) "
                     "VALUES ('ref', 60, 'jd-ref', 'x')");
    run(app.require<JobDevice2IndicatorDao>()->load());
    auto referenced = twin;
    // The id equals the job_device_id of the raw link row, which is what makes this twin
    // referenced. With a blank id the same row was refused a few lines earlier.
    referenced["id"] = "jd-ref";
    EXPECT_EQ(failure(assistant.insert(referenced)), "ok");
    EXPECT_EQ(count("job_device", "device_id = '" + device_id + "'"), "2");

    // Import: the cloud row for the same device under another id is skipped,
    // and the local holder stays.
    auto cloud = json::array({json{{"id", "cloud1"}, {"device_id", device_id}, {"enabled", true}, {"updated_at", 5}},
                              referenced, json{{"id", jd}, {"device_id", device_id}, {"enabled", false}, {"updated_at", 6}}});
    // The three rows claim one device, and each takes a different way. cloud1 is neither local nor
    // referenced, so it is dropped; jd-ref stays because a link points at it; the row with jd's
    // own id is an update, so its enabled = false reaches the table.
    run(app.require<JobDeviceService>()->import_cloud(cloud));
    EXPECT_EQ(count("job_device", "id = 'cloud1'"), "0");
    EXPECT_EQ(count("job_device", "id = '" + jd + "' AND enabled = 0"), "1");
    EXPECT_EQ(count("job_device", "id = 'jd-ref'"), "1");
}

TEST_F(MonitorApi, merge_filter_keeps_referenced_job_devices_and_one_per_device) {
    start_monitoring();
    auto jd = job_device();
    save_with_job(jd, tcp_indicator("a", "80"));
    auto row = [](const std::string& id, const std::string& device) {
        return json{{"id", id}, {"device_id", device}, {"enabled", true}, {"updated_at", 0}};
    };
    auto service = app.require<JobDeviceService>();
    // Rows x1 and x2 share d1 and neither is referenced, so the first one wins. For d2 the order
    // gives way to the reference: jd comes after "other" but carries the saved link, so jd is
    // kept. The result is x1, then jd.
    auto kept = service->merged({row("x1", "d1"), row("x2", "d1"), row("other", "d2"), row(jd, "d2")}, {}, {}, 1);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["id"], "x1");
    EXPECT_EQ(kept[1]["id"], jd);
    try {
        service->merged({json{{"id", "x"}}}, {}, {}, 1);
        // Reached only when merged() accepts the row. Without it, a call that throws nothing would
        // let the test pass.
        ADD_FAILURE() << "a row without device_id passed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "cloud sync item missing device_id");
    }
}

// Adds to the monitoring fixture the group, connection config, port forward and command DAOs, so
// that a device can be deleted together with its configuration. The base fixture is set up first
// and GroupService starts last, over DAOs that are already up.
class DeviceCascadeTest : public MonitorApi {
protected:
    void SetUp() override {
        MonitorApi::SetUp();
        started<GroupDao>();
        started<Group2DeviceDao>();
        started<ConfigSshDao>();
        started<ConfigTelnetDao>();
        started<ConfigRdpDao>();
        started<ConfigFtpDao>();
        started<ConfigSnmpDao>();
        started<PortForwardDao>();
        started<CommandAllowDao>();
        run(app.require<GroupService>()->start());
    }
};

TEST_F(DeviceCascadeTest, deleting_an_inventory_device_removes_its_job_devices_links_and_alerts) {
    start_monitoring();
    auto jd = job_device();
    // The second job device, on its own inventory device, is the control. The counts below must
    // fall to 1 and not to 0, which shows that the cascade stops at the deleted device.
    auto other = job_device();
    const std::string device_id = RawDb(file).one("SELECT device_id FROM job_device WHERE id = '" + jd + "'");
    auto link = save_with_job(jd, tcp_indicator("mine", "80"));
    save_with_job(other, tcp_indicator("theirs", "80"));
    // The alert's job_indicator_id 'x' belongs to neither saved indicator, so the alert is tied to
    // the deleted device through job_device_id alone.
    RawDb(file).exec(
        "INSERT INTO job_indicator_alert (id, status, alert_at, alert_rule_op, alert_value, job_device_id, "
        "alert_threshold, job_indicator_id, job_indicator_value) VALUES ('al1', 1, 0, 1, '1', '" + jd +
        "', '0', 'x', 'null')");
    run(app.require<JobIndicatorAlertDao>()->load());

    EXPECT_EQ(envelope("GET", "/device/" + device_id + "/delete_with_config")["code"], 200);
    EXPECT_EQ(count("device", "id = '" + device_id + "'"), "0");
    EXPECT_EQ(count("job_device"), "1");
    EXPECT_EQ(count("job_device_2_indicator"), "1");
    EXPECT_EQ(count("job_indicator"), "1");
    EXPECT_EQ(count("job_indicator_alert"), "0");
    // The running state has to follow the tables: one job is left in JobTargetService, the API
    // lists one job device, and the removed job has no samples in its ring.
    EXPECT_EQ(app.require<JobTargetService>()->job_count(), 1u);
    EXPECT_EQ(ok_data("GET", "/job_device/select_all").size(), 1u);
    EXPECT_TRUE(ring(jd, link["job_indicator_id"]).empty());
}

}  // namespace
}  // namespace velmora::test
