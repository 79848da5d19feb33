// The monitoring pipeline on a running local server over a real app.db: the
// routes, the scheduler with the TCP collector, the socket channel, and
// loopback TCP listeners as probe targets.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http_fixture.hpp"
#include "base/config/app_config.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/db_fixture.hpp"
#include "base/task_hub.hpp"
#include "collect/collector/impl/collector_tcp.hpp"
#include "collect/job/job_scheduler.hpp"
#include "collect/job/job_target.hpp"
#include "collect/service/service_job_device.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "support/async.hpp"
#include "support/ws_bridge.hpp"
#include "tcp_peer.hpp"

namespace velmora::test {

class MonitorApi : public DbTest {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        runtime::start();
        DbTest::SetUp();
        start_database();
        auto resolver = std::make_shared<Dir>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        app.add(config);
        started<ConfigDao>();
        run(app.require<ConfigService>()->ensure_default_config());
        started<DeviceDao>();
        started<JobDeviceDao>();
        started<JobIndicatorDao>();
        started<JobDevice2IndicatorDao>();
        started<JobIndicatorAlertDao>();
        ws = std::make_shared<WsManager>();
        app.add(ws);
        server = std::make_unique<ServerFixture>();
        start_with_sockets(*server, app, std::make_shared<ToManager>(ws));
    }
    void TearDown() override {
        if (monitoring) run_async(app.require<JobScheduler>()->on_exit());
        TaskGroup::global().abort();
        server.reset();
        DbTest::TearDown();
    }

    // The scheduler, the TCP collector and the jobs of the stored rows, in
    // start-up order.
    void start_monitoring(int parallelism = 0) {
        if (parallelism > 0) {
            RawDb(file).exec("UPDATE config SET job_worker_parallelism = " + std::to_string(parallelism));
            run(app.require<ConfigDao>()->load());
        }
        run_async(app.require<JobScheduler>()->start());
        run_async(app.require<CollectorTcp>()->start());
        run_async(app.require<JobTargetService>()->start());
        monitoring = true;
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty() || method == "POST") headers.emplace_back("Content-Type", "application/json");
        return http_request(server->port(), method, target, headers, body);
    }
    json envelope(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto reply = call(method, target, body);
        EXPECT_EQ(reply.status, 200u) << method << " " << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    json ok_data(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto e = envelope(method, target, body);
        EXPECT_EQ(e["code"], 200) << target << ": " << e;
        return e.value("data", json());
    }
    std::string count(const std::string& table, const std::string& where = "1") {
        return RawDb(file).one("SELECT count(*) FROM \"" + table + "\" WHERE " + where);
    }

    // An inventory device; its id.
    std::string device(const std::string& host = "127.0.0.1") {
        entity::device::Model d = entity::device::make_default();
        d.id = "dev" + std::to_string(++serial_);
        d.name = d.id;
        d.host = host;
        run(app.require<DeviceDao>()->insert(d));
        return d.id;
    }
    // A monitored device for a new inventory device; the job device id.
    std::string job_device(const std::string& host = "127.0.0.1") {
        auto id = device(host);
        EXPECT_EQ(ok_data("POST", "/job_device/save_batch", json::array({id}).dump()), 1);
        auto rows = run_value(app.require<JobDeviceDao>()->find_all());
        for (auto& r : rows) {
            if (r.read()->device_id == id) return r.read()->id;
        }
        return "";
    }
    static json tcp_indicator(const std::string& name, const std::string& port, std::int16_t protocol = 6) {
        return {{"id", ""}, {"name", name}, {"sort", 0}, {"enabled", true}, {"protocol", protocol},
                {"arg", {{"unit", "ms"}, {"value", port}, {"template", {{"id", "tcp-port"}, {"argType", 2},
                                                                        {"labelI18n", "job.indicator.arg.tcp.port"},
                                                                        {"protocol", 6}}}}},
                {"is_default", false}, {"parser_type", 1}, {"parse_expr", ""}, {"display_unit", 3},
                {"alert_enabled", false}, {"alert_ai_on", 0}, {"alert_rule_op", 0}, {"alert_threshold", ""},
                {"transform_expr", ""}, {"alert_sensitivity", 1}};
    }
    // Saves an indicator with its job; the answered link.
    json save_with_job(const std::string& job_device_id, json indicator, std::int64_t interval = 60) {
        return ok_data("POST", "/job_indicator/save_with_job",
                       json{{"interval_secs", interval}, {"job_device_id", job_device_id}, {"job_indicator", indicator}}
                           .dump());
    }
    std::vector<JobIndicatorValue> ring(const std::string& job_device_id, const std::string& indicator_id) {
        return app.require<JobIndicatorValueService>()->list_by_range(job_device_id, indicator_id, 0);
    }

    template <class T>
    static T run_value(boost::asio::awaitable<T> task) {
        return velmora::test::run(std::move(task));
    }

    struct Dir : AppDataDirResolver {
        std::filesystem::path dir;
        std::filesystem::path app_data_dir() const override { return dir; }
    };

    std::shared_ptr<WsManager> ws;
    std::unique_ptr<ServerFixture> server;
    bool monitoring = false;
    int serial_ = 0;
};

}  // namespace velmora::test
