// Monitoring routes on the running server: job devices, indicators with
// their jobs, run-once, metrics and sample windows.
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "monitor_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace monitor_routes_test {

using nlohmann::json;

TEST_F(MonitorApi, save_batch_trims_and_skips_blank_monitored_and_unknown_ids) {
    auto a = device();
    auto b = device();
    EXPECT_EQ(ok_data("POST", "/job_device/save_batch", json::array({a}).dump()), 1);
    // a is monitored already, "nope" has no device, blanks are skipped, b given twice.
    auto made = ok_data("POST", "/job_device/save_batch", json::array({a, "nope", "", "   ", " " + b + " ", b}).dump());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(count("job_device"), "2");
    EXPECT_EQ(count("job_device", "device_id = '" + b + "' AND enabled = 1"), "1");
    EXPECT_EQ(ok_data("POST", "/job_device/save_batch", "[]"), 0);
    EXPECT_EQ(ok_data("POST", "/job_device/save_batch", json::array({a, b}).dump()), 0);
    EXPECT_EQ(count("job_device"), "2");
}

TEST_F(MonitorApi, select_all_detail_orders_devices_by_updated_at_and_indicators_by_sort_then_name) {
    start_monitoring();
    auto first = job_device();
    auto second = job_device();
    RawDb(file).exec("UPDATE job_device SET updated_at = 200 WHERE id = '" + first + "'");
    RawDb(file).exec("UPDATE job_device SET updated_at = 100 WHERE id = '" + second + "'");
    run(app.require<JobDeviceDao>()->load());
    TcpPeer closed(TcpPeer::Kind::Closed);
    auto port = std::to_string(closed.port());
    auto b = tcp_indicator("b", port);
    b["sort"] = 1;
    auto a = tcp_indicator("a", port);
    a["sort"] = 1;
    auto z = tcp_indicator("z", port);
    z["sort"] = 0;
    save_with_job(first, b);
    save_with_job(first, a);
    save_with_job(first, z);
    auto list = ok_data("GET", "/job_device/select_all_detail");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[1]["id"], first);
    EXPECT_TRUE(list[0]["device"].is_object());
    std::vector<std::string> names;
    for (auto& l : list[1]["indicators"]) names.push_back(l["job_indicator"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b"}));
    // The plain list carries neither member.
    for (auto& row : ok_data("GET", "/job_device/select_all")) {
        EXPECT_FALSE(row.contains("device"));
        EXPECT_FALSE(row.contains("indicators"));
    }
}

TEST_F(MonitorApi, set_enabled_takes_a_bare_boolean) {
    auto id = job_device();
    auto before = count("job_device", "enabled = 1 AND id = '" + id + "'");
    EXPECT_EQ(before, "1");
    auto stamp = RawDb(file).one("SELECT updated_at FROM job_device WHERE id = '" + id + "'");
    EXPECT_EQ(ok_data("POST", "/job_device/set_enabled/" + id, "true"), true);
    EXPECT_EQ(RawDb(file).one("SELECT updated_at FROM job_device WHERE id = '" + id + "'"), stamp);
    EXPECT_EQ(ok_data("POST", "/job_device/set_enabled/" + id, "false"), false);
    EXPECT_EQ(count("job_device", "enabled = 0 AND id = '" + id + "'"), "1");
    EXPECT_EQ(envelope("POST", "/job_device/set_enabled/unknown", "true"), (json{{"code", 40018}, {"message", nullptr}}));
    auto refused = call("POST", "/job_device/set_enabled/" + id, R"({"enabled":true})");
    EXPECT_NE(refused.status, 200u) << refused.body;
    EXPECT_EQ(count("job_device", "enabled = 0 AND id = '" + id + "'"), "1");
}

TEST_F(MonitorApi, save_with_job_normalises_and_runs_the_first_collection_at_once) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    start_monitoring();
    NodeClient client(server->port());
    ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; })) << [&] {
        std::string seen;
        for (auto& l : client.lines()) seen += l.dump() + "\n";
        return seen;
    }();
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    auto indicator = tcp_indicator("  Port open  ", std::to_string(open.port()));
    indicator["display_unit"] = 9;
    auto link = save_with_job(jd, indicator, -5);
    EXPECT_EQ(link["interval_secs"], 60);
    EXPECT_EQ(link["job_device_id"], jd);
    EXPECT_EQ(link["job_indicator"]["name"], "Port open");
    EXPECT_EQ(link["job_indicator"]["display_unit"], 0);
    const std::string indicator_id = link["job_indicator"]["id"];
    EXPECT_EQ(count("job_device_2_indicator", "interval_secs = 60"), "1");
    EXPECT_EQ(count("job_indicator", "name = 'Port open' AND display_unit = 0"), "1");

    auto event = client.wait_msg(74, jd);
    ASSERT_TRUE(event) << "no metric event";
    const auto& item = (*event)["msg"]["payload"];
    EXPECT_EQ(item["status"], 1) << item;
    EXPECT_EQ(item["job_indicator_id"], indicator_id);
    ASSERT_EQ(item["values"].size(), 1u);
    EXPECT_TRUE(std::regex_match(item["values"][0]["value"].get<std::string>(), std::regex(R"(\d+\.\d\d)")))
        << item["values"][0]["value"];
    EXPECT_FALSE(item.contains("alert"));
}

TEST_F(MonitorApi, save_with_job_refuses_blank_name_and_broken_transform_writing_nothing) {
    start_monitoring();
    auto jd = job_device();
    struct Case {
        json indicator;
        std::string job_device_id;
        int code;
    };
    auto blank = tcp_indicator("   ", "80");
    auto broken = tcp_indicator("x", "80");
    broken["transform_expr"] = "value *";
    const Case cases[] = {{blank, jd, 40048}, {broken, jd, 40049}, {tcp_indicator("x", "80"), "  ", 40047}};
    for (const auto& c : cases) {
        auto e = envelope("POST", "/job_indicator/save_with_job",
                          json{{"interval_secs", 60}, {"job_device_id", c.job_device_id}, {"job_indicator", c.indicator}}
                              .dump());
        EXPECT_EQ(e, (json{{"code", c.code}, {"message", nullptr}}));
    }
    EXPECT_EQ(count("job_indicator"), "0");
    EXPECT_EQ(count("job_device_2_indicator"), "0");
    // Without the key the body is refused before the handler.
    auto refused = call("POST", "/job_indicator/save_with_job",
                        json{{"job_device_id", jd}, {"job_indicator", tcp_indicator("x", "80")}}.dump());
    EXPECT_NE(refused.status, 200u);
    EXPECT_EQ(count("job_indicator"), "0");
}

TEST_F(MonitorApi, run_once_answers_samples_probe_failures_and_argument_errors) {
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    TcpPeer closed(TcpPeer::Kind::Closed);
    auto jd = job_device();
    auto ok = save_with_job(jd, tcp_indicator("open", std::to_string(open.port())));
    auto refused = save_with_job(jd, tcp_indicator("closed", std::to_string(closed.port())));
    // The save refuses a bad port and an unknown protocol: rows like these
    // come from the generic update, which checks nothing, or from older data.
    auto edited = [&](const std::string& name, auto&& edit) {
        auto link = save_with_job(jd, tcp_indicator(name, std::to_string(closed.port())));
        auto row = ok_data("GET", "/job_indicator/select/" + link["job_indicator_id"].get<std::string>());
        edit(row);
        ok_data("POST", "/job_indicator/update", row.dump());
        return link;
    };
    auto bad = edited("bad", [](json& row) { row["arg"]["value"] = "80a"; });
    auto unknown = edited("p9", [](json& row) { row["protocol"] = 9; });
    // Each new group runs at once, with whichever members joined it by then;
    // let those runs end so that the sample counts below are stable.
    ASSERT_TRUE(eventually([&] { return !ring(jd, ok["job_indicator_id"].get<std::string>()).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto sample = ok_data("POST", "/job_device_2_indicator/run_once/" + ok["id"].get<std::string>());
    ASSERT_EQ(sample.size(), 1u);
    EXPECT_EQ(sample[0]["success"], true);
    EXPECT_EQ(sample[0]["job_device_id"], jd);
    EXPECT_TRUE(sample[0]["error"].is_null());

    auto failed = ok_data("POST", "/job_device_2_indicator/run_once/" + refused["id"].get<std::string>());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["success"], false);
    EXPECT_TRUE(failed[0]["value"].is_null());
    EXPECT_EQ(failed[0]["error"], "TCP port unreachable: Connection refused");

    struct Case {
        json link;
        std::string message;
    };
    const Case errors[] = {{bad, "collection argument requires a port number to probe (1~65535)"},
                           {unknown, "no collector for protocol 9"}};
    for (const auto& c : errors) {
        const std::string indicator_id = c.link["job_indicator_id"];
        auto before = ring(jd, indicator_id).size();
        auto e = envelope("POST", "/job_device_2_indicator/run_once/" + c.link["id"].get<std::string>());
        EXPECT_EQ(e, (json{{"code", 500}, {"message", c.message}}));
        auto after = ring(jd, indicator_id);
        ASSERT_EQ(after.size(), before + 1) << c.message;
        EXPECT_FALSE(after.back().success);
        EXPECT_EQ(after.back().error, c.message);
    }
    EXPECT_EQ(envelope("POST", "/job_device_2_indicator/run_once/nope"),
              (json{{"code", 500},
                    {"message", "this collection job has not started yet; make sure the device and indicator are saved"}}));
}

TEST_F(MonitorApi, select_metric_and_value_windows) {
    start_monitoring();
    TcpPeer closed(TcpPeer::Kind::Closed);
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    auto link = save_with_job(jd, tcp_indicator("p", std::to_string(open.port())));
    const std::string ind = link["job_indicator_id"];
    const std::string job = link["id"];
    // The first scheduled run comes at once; wait for it so no run lands
    // between the reads below.
    ASSERT_TRUE(eventually([&] { return ring(jd, ind).size() == 1; }));
    for (int i = 0; i < 6; ++i) ok_data("POST", "/job_device_2_indicator/run_once/" + job);
    auto held = ring(jd, ind);
    ASSERT_EQ(held.size(), 7u);

    auto items = ok_data("POST", "/job_device/select_metric/" + jd, json::array({ind, "none", ind}).dump());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], items[2]);
    EXPECT_EQ(items[0]["status"], 1);
    ASSERT_EQ(items[0]["values"].size(), 5u);
    EXPECT_EQ(items[0]["values"][4]["id"], held.back().id);
    EXPECT_EQ(items[0]["values"][0]["id"], held[held.size() - 5].id);
    EXPECT_EQ(items[0]["updated_at"], held.back().updated_at);
    EXPECT_EQ(items[1], (json{{"status", 0}, {"job_device_id", jd}, {"updated_at", nullptr}, {"job_indicator_id", "none"},
                              {"values", json::array()}}));
    EXPECT_EQ(ok_data("POST", "/job_device/select_metric/" + jd, "[]"), json::array());

    // The newest sample failed: status 2.
    RawDb(file).exec("UPDATE job_indicator SET arg = json_set(arg, '$.value', '" + std::to_string(closed.port()) +
                     "')");
    run(app.require<JobIndicatorDao>()->load());
    auto before_restart = ring(jd, ind).size();
    run(app.require<JobTargetService>()->start_job_device(jd));
    // The restarted group runs at once too.
    ASSERT_TRUE(eventually([&] { return ring(jd, ind).size() == before_restart + 1; }));
    ok_data("POST", "/job_device_2_indicator/run_once/" + job);
    auto after = ok_data("POST", "/job_device/select_metric/" + jd, json::array({ind}).dump());
    EXPECT_EQ(after[0]["status"], 2);

    auto base = "/job_indicator_value/select_by_job_device_id/" + jd + "/job_indicator_id/" + ind + "/range/";
    auto whole = ring(jd, ind).size();
    EXPECT_EQ(ok_data("GET", base + "0").size(), whole);
    EXPECT_EQ(ok_data("GET", base + "-1").size(), whole);
    EXPECT_EQ(ok_data("GET", base + "60000").size(), whole);
    EXPECT_EQ(ok_data("GET", "/job_indicator_value/select_by_job_device_id/x/job_indicator_id/y/range/0"),
              json::array());
    EXPECT_EQ(call("GET", base + "1h").status, 400u);
    EXPECT_EQ(call("GET", base + "1.5").status, 400u);
    auto one = ok_data("GET", "/job_indicator_value/select/" + held.front().id);
    EXPECT_EQ(one["id"], held.front().id);
    EXPECT_TRUE(ok_data("GET", "/job_indicator_value/select/none").is_null());
}

TEST_F(MonitorApi, delete_with_job_spares_default_and_shared_indicators) {
    start_monitoring();
    auto jd1 = job_device();
    auto jd2 = job_device();
    auto shared = save_with_job(jd1, tcp_indicator("shared", "80"));
    auto shared_id = shared["job_indicator_id"].get<std::string>();
    auto again = tcp_indicator("shared", "80");
    again["id"] = shared_id;
    auto shared2 = save_with_job(jd2, again);
    auto def = tcp_indicator("default", "80");
    def["is_default"] = true;
    auto builtin = save_with_job(jd1, def);
    auto own = save_with_job(jd1, tcp_indicator("own", "80"));

    auto del = [&](const json& link) { return envelope("DELETE", "/job_indicator/delete_with_job/" + link["id"].get<std::string>()); };
    EXPECT_EQ(del(shared)["code"], 200);
    EXPECT_EQ(count("job_indicator", "id = '" + shared_id + "'"), "1");
    EXPECT_EQ(del(builtin)["code"], 200);
    EXPECT_EQ(count("job_indicator", "name = 'default'"), "1");
    EXPECT_EQ(del(own)["code"], 200);
    EXPECT_EQ(count("job_indicator", "name = 'own'"), "0");
    EXPECT_EQ(count("job_device_2_indicator"), "1");
    EXPECT_EQ(del(shared2)["code"], 200);
    EXPECT_EQ(count("job_indicator", "id = '" + shared_id + "'"), "0");
    EXPECT_EQ(envelope("DELETE", "/job_indicator/delete_with_job/nope"), (json{{"code", 40050}, {"message", nullptr}}));
    EXPECT_EQ(app.require<JobTargetService>()->job_count(), 0u);
    // Only defaults are listed as defaults.
    auto defaults = ok_data("GET", "/job_indicator/select_default");
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0]["name"], "default");
    auto templates = ok_data("GET", "/job_indicator/select_arg_template");
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0], (json{{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                  {"protocol", 6}}));
}

TEST_F(MonitorApi, delete_detail_removes_links_orphans_alerts_and_jobs_in_one_go) {
    start_monitoring();
    auto jd = job_device();
    auto other = job_device();
    auto mine = save_with_job(jd, tcp_indicator("mine", "80"));
    auto shared = save_with_job(jd, tcp_indicator("shared", "80"));
    auto again = tcp_indicator("shared", "80");
    again["id"] = shared["job_indicator_id"];
    save_with_job(other, again);
    RawDb(file).exec(
        "INSERT INTO job_indicator_alert (id, status, alert_at, alert_rule_op, alert_value, job_device_id, "
        "alert_threshold, job_indicator_id, job_indicator_value) VALUES ('al1', 1, 0, 1, '1', '" + jd +
        "', '0', 'x', 'null')");
    run(app.require<JobIndicatorAlertDao>()->load());
    ASSERT_EQ(app.require<JobTargetService>()->job_count(), 3u);

    EXPECT_EQ(ok_data("DELETE", "/job_device/delete/" + jd), 1);
    EXPECT_EQ(count("job_device", "id = '" + jd + "'"), "0");
    EXPECT_EQ(count("job_device_2_indicator", "job_device_id = '" + jd + "'"), "0");
    EXPECT_EQ(count("job_indicator", "name = 'mine'"), "0");
    EXPECT_EQ(count("job_indicator", "name = 'shared'"), "1");
    EXPECT_EQ(count("job_indicator_alert"), "0");
    EXPECT_EQ(app.require<JobTargetService>()->job_count(), 1u);
    EXPECT_TRUE(ring(jd, mine["job_indicator_id"]).empty());
    EXPECT_EQ(ok_data("DELETE", "/job_device/delete/" + jd), 0);
}

TEST_F(MonitorApi, jobs_of_one_device_protocol_and_period_share_a_group) {
    start_monitoring();
    auto jd = job_device();
    save_with_job(jd, tcp_indicator("a", "80"));
    save_with_job(jd, tcp_indicator("b", "80"));
    save_with_job(jd, tcp_indicator("c", "80"), 300);
    auto scheduler = app.require<JobScheduler>();
    EXPECT_EQ(scheduler->group_count(), 2u);
    EXPECT_EQ(scheduler->task_count(), 2u);
    EXPECT_EQ(app.require<JobTargetService>()->job_count(), 3u);
}

// An edited port reaches the running job at its next run.
TEST_F(MonitorApi, run_once_follows_an_edited_port) {
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    TcpPeer closed(TcpPeer::Kind::Closed);
    auto jd = job_device();
    auto link = save_with_job(jd, tcp_indicator("edited", std::to_string(closed.port())));
    auto run = [&] { return ok_data("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>()); };
    auto before = run();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["success"], false);

    auto edited = tcp_indicator("edited", std::to_string(open.port()));
    edited["id"] = link["job_indicator_id"];
    save_with_job(jd, edited);
    auto after = run();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["success"], true) << after;
}

// A device named by host name goes through the name look-up; the time-out
// still ends a connect that hangs.
TEST_F(MonitorApi, run_once_probes_a_named_host) {
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    TcpPeer closed(TcpPeer::Kind::Closed);
    TcpPeer hang(TcpPeer::Kind::Hanging);
    auto jd = job_device("localhost");
    struct Case {
        const TcpPeer& peer;
        std::optional<std::string> error;
    };
    const Case cases[] = {{open, std::nullopt},
                          {closed, "TCP port unreachable: Connection refused"},
                          {hang, "TCP port unreachable: connection timed out (5s)"}};
    int n = 0;
    for (const auto& c : cases) {
        auto link = save_with_job(jd, tcp_indicator("named" + std::to_string(++n), std::to_string(c.peer.port())));
        auto sample = ok_data("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>());
        ASSERT_EQ(sample.size(), 1u) << n;
        EXPECT_EQ(sample[0]["success"], !c.error) << n;
        if (c.error) EXPECT_EQ(sample[0]["error"], *c.error) << n;
    }
}

// A connect not over when it returns waits for the peer: here one held in a
// full accept queue until the peer starts accepting, by address and by name.
TEST_F(MonitorApi, a_probe_waits_for_a_connect_the_peer_takes_late) {
    for (std::string host : {"127.0.0.1", "localhost"}) {
        TcpPeer late(TcpPeer::Kind::Hanging);
        std::thread admit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            late.admit();
        });
        double ms = -1;
        std::string error;
        try {
            ms = run_async(CollectorTcp::connect_millis(host, late.port(), CollectorTcp::kConnectLimit));
        } catch (const std::exception& e) {
            error = e.what();
        }
        admit.join();
        EXPECT_EQ(error, "") << host;
        // Taken at the connect's next try, after the peer began accepting.
        EXPECT_GE(ms, 300) << host;
    }
}

// With one collection slot, two groups whose probes hang run one after the other.
TEST_F(MonitorApi, parallelism_one_runs_hanging_groups_one_after_the_other) {
    start_monitoring(1);
    TcpPeer hang(TcpPeer::Kind::Hanging);
    auto jd1 = job_device();
    auto jd2 = job_device();
    auto l1 = save_with_job(jd1, tcp_indicator("h1", std::to_string(hang.port())));
    auto l2 = save_with_job(jd2, tcp_indicator("h2", std::to_string(hang.port())));
    auto failed = [&] {
        return ring(jd1, l1["job_indicator_id"]).size() + ring(jd2, l2["job_indicator_id"]).size();
    };
    ASSERT_TRUE(eventually([&] { return failed() == 1; }, std::chrono::seconds(8)));
    auto first = ring(jd1, l1["job_indicator_id"]).empty() ? ring(jd2, l2["job_indicator_id"])
                                                             : ring(jd1, l1["job_indicator_id"]);
    EXPECT_EQ(first.at(0).error, "TCP port unreachable: connection timed out (5s)");
    // The second group only started once the first had ended: 5 s later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(failed(), 1u);
    ASSERT_TRUE(eventually([&] { return failed() == 2; }, std::chrono::seconds(6)));
}

// Event 74 is written from the samples' kept texts: the same bytes as the
// metric item of select_metric, escapes, failed samples and a firing alert included.
TEST_F(MonitorApi, metric_event_text_matches_the_metric_item) {
    auto values = app.require<JobIndicatorValueService>();
    const std::string jd = "jd-\"q\"", ind = "ind\\1";
    EXPECT_EQ(values->metric_text(jd, ind), velmora::json::to_text(values->build_metric(jd, ind)));
    std::vector<JobIndicatorValue> samples;
    for (int i = 0; i < 7; ++i) {
        JobIndicatorValue v;
        v.job_device_id = jd;
        v.job_indicator_id = ind;
        v.success = i % 3 != 2;
        if (v.success) v.value = std::to_string(i) + ".50";
        else v.error = "TCP port unreachable: \"quoted\" \\ tab\t new\nline \u00fc\u00ef \xf0\x9f\x99\x82 \x01";
        samples.push_back(v);
    }
    samples.back().id = "given-id";
    run(values->push_all(samples));
    auto item = values->build_metric(jd, ind);
    ASSERT_EQ(item.values.size(), 5u);
    EXPECT_EQ(item.values.back().id, "given-id");
    EXPECT_EQ(values->metric_text(jd, ind), velmora::json::to_text(item));

    entity::job_indicator_alert::Model alert{};
    alert.id = "alert-1";
    alert.status = 1;
    alert.job_device_id = jd;
    alert.job_indicator_id = ind;
    alert.alert_value = "9\"9";
    alert.job_indicator_value = nullptr;
    run(app.require<JobIndicatorAlertDao>()->insert(alert));
    item = values->build_metric(jd, ind);
    ASSERT_TRUE(item.alert);
    EXPECT_EQ(values->metric_text(jd, ind), velmora::json::to_text(item));

    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    NodeClient client(server->port());
    ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; }));
    values->notify_metric(jd, ind);
    auto event = client.wait_msg(74, jd);
    ASSERT_TRUE(event) << "no metric event";
    EXPECT_EQ((*event)["msg"]["payload"], json::parse(velmora::json::to_text(item)));
}

// The metric item's alert follows the alert rows as they are written: a
// look-up made before a write never hides the write from the next item.
TEST_F(MonitorApi, metric_alert_follows_alert_row_writes) {
    auto values = app.require<JobIndicatorValueService>();
    auto dao = app.require<JobIndicatorAlertDao>();
    auto alert_of = [&](const std::string& jd, const std::string& ind) -> std::optional<std::string> {
        auto item = values->build_metric(jd, ind);
        EXPECT_EQ(values->metric_text(jd, ind), velmora::json::to_text(item)) << jd << ind;
        if (!item.alert) return std::nullopt;
        return item.alert->id;
    };
    auto row = [](std::string id, std::int16_t status, std::string jd, std::string ind) {
        entity::job_indicator_alert::Model a{};
        a.id = std::move(id);
        a.status = status;
        a.job_device_id = std::move(jd);
        a.job_indicator_id = std::move(ind);
        a.job_indicator_value = nullptr;
        return a;
    };
    using Alert = std::optional<std::string>;
    struct Step {
        const char* what;
        std::function<void()> write;
        Alert on_a, on_b;
    };
    const Step steps[] = {
        {"no rows", [] {}, std::nullopt, std::nullopt},
        {"resolved row of a", [&] { run(dao->insert(row("old", 2, "a", "i"))); }, std::nullopt, std::nullopt},
        {"firing row of a", [&] { run(dao->insert(row("x", 1, "a", "i"))); }, "x", std::nullopt},
        {"firing row of another indicator", [&] { run(dao->insert(row("y", 1, "a", "j"))); }, "x", std::nullopt},
        {"x resolved", [&] { run(dao->update(row("x", 2, "a", "i"))); }, std::nullopt, std::nullopt},
        {"x firing again, moved to b", [&] { run(dao->update(row("x", 1, "b", "i"))); }, std::nullopt, "x"},
        {"x deleted", [&] { run(dao->delete_by_id("x")); }, std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        step.write();
        EXPECT_EQ(alert_of("a", "i"), step.on_a) << step.what;
        EXPECT_EQ(alert_of("b", "i"), step.on_b) << step.what;
    }
    EXPECT_EQ(alert_of("a", "j"), Alert("y"));
}

// A client that stops reading misses no job: once its queue is full, its
// events are folded to one per job, each carrying the job's newest samples
// when it goes out, and the folding is counted and logged once.
TEST_F(MonitorApi, a_client_behind_gets_the_newest_samples_of_every_job) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    auto values = app.require<JobIndicatorValueService>();
    NodeClient slow(server->port());
    ASSERT_TRUE(slow.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; }));
    LogCapture log;
    constexpr int kJobs = 20;
    auto job_device = [](int i) { return "jd" + std::to_string(i); };
    std::size_t notified = 0;
    auto round = [&](int n) {
        std::vector<JobIndicatorValue> samples(kJobs);
        for (int i = 0; i < kJobs; ++i) {
            samples[i].job_device_id = job_device(i);
            samples[i].job_indicator_id = "ind";
            samples[i].success = true;
            samples[i].value = std::to_string(n);
        }
        run(values->push_all(samples));
        for (int i = 0; i < kJobs; ++i) values->notify_metric(job_device(i), "ind");
        notified += kJobs;
    };
    slow.pause();
    // Until the kernel's buffers and the socket's queue are full and events
    // of every job have been folded for a while.
    int n = 0;
    while (values->folded_events() < 20 * kJobs && n < 100'000) round(n++);
    ASSERT_GE(values->folded_events(), 20u * kJobs) << "the queue never filled";
    slow.resume();

    // The newest sample id each job's last event carried.
    auto last_seen = [&] {
        std::map<std::string, std::string> out;
        for (const auto& l : slow.lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 74) {
                out[l["msg"]["session_id"]] = l["msg"]["payload"]["values"].back()["id"];
            }
        }
        return out;
    };
    std::map<std::string, std::string> newest;
    for (int i = 0; i < kJobs; ++i) newest[job_device(i)] = ring(job_device(i), "ind").back().id;
    EXPECT_TRUE(eventually([&] { return last_seen() == newest; }, std::chrono::seconds(30)))
        << "a job's newest sample never reached the client";
    std::size_t seen = 0;
    for (const auto& l : slow.lines()) seen += l.contains("msg") && l["msg"]["type"] == 74;
    // Each event was sent, or folded into a later one of its job.
    EXPECT_GE(seen + values->folded_events(), notified);
    EXPECT_LT(seen, notified);

    auto lines_with = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return lines_with("caught up") == lines_with("is behind"); }));
    // Each time it fell behind is logged once, with what was folded meanwhile.
    std::size_t behind = 0, caught_up = 0;
    std::uint64_t folded = 0;
    const std::regex caught(R"(caught up; (\d+) metric events were folded)");
    for (const auto& line : log.lines()) {
        behind += line.find("is behind") != std::string::npos;
        if (std::smatch m; std::regex_search(line, m, caught)) {
            ++caught_up;
            folded += std::stoull(m[1]);
        }
    }
    EXPECT_GE(behind, 1u);
    EXPECT_EQ(caught_up, behind);
    EXPECT_EQ(folded, values->folded_events());
}

}  // namespace
}  // namespace velmora::test
