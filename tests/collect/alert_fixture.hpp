// Alert tests' fixture: the running local server of the monitoring tests, with
// jobs written straight into the tables and samples handed to the result
// callback, so that each test decides every sample the evaluator sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "collect/alert/alert_evaluator.hpp"
#include "collect/job/job_base.hpp"
#include "monitor_fixture.hpp"
#include "support/node_client.hpp"

namespace velmora::test {

class AlertFixture : public MonitorApi {
protected:
    struct Job {
        std::string jd;
        std::string indicator_id;
        std::string link_id;
        std::optional<CollectContext> ctx;
    };

    // A job device, an indicator with the given rule and their link, written
    // straight into the tables (no scheduler runs them).
    Job job(std::int16_t op, std::string threshold, std::int32_t sensitivity, std::int16_t ai_on = 0) {
        Job j;
        auto device_id = device();
        entity::job_device::Model jd;
        jd.id = "jd-" + device_id;
        jd.device_id = device_id;
        jd.enabled = true;
        run(app.require<JobDeviceDao>()->insert(jd));
        entity::job_indicator::Model ind;
        ind.id = "ind-" + device_id;
        ind.name = "CPU";
        ind.enabled = true;
        ind.protocol = 6;
        ind.arg = nullptr;
        ind.parser_type = 1;
        ind.alert_enabled = true;
        ind.alert_ai_on = ai_on;
        ind.alert_rule_op = op;
        ind.alert_threshold = std::move(threshold);
        ind.alert_sensitivity = sensitivity;
        run(app.require<JobIndicatorDao>()->insert(ind));
        entity::job_device_2_indicator::Model link;
        link.id = "link-" + device_id;
        link.interval_secs = 60;
        link.job_device_id = jd.id;
        link.job_indicator_id = ind.id;
        run(app.require<JobDevice2IndicatorDao>()->insert(link));
        j.jd = jd.id;
        j.indicator_id = ind.id;
        j.link_id = link.id;
        j.ctx.emplace(*run_value(app.require<JobDeviceDao>()->find_by_id(jd.id)),
                      *run_value(app.require<JobIndicatorDao>()->find_by_id(ind.id)),
                      *run_value(app.require<JobDevice2IndicatorDao>()->find_by_id(link.id)));
        return j;
    }
    // One collection outcome through the result callback: a value, or a failure.
    void sample(const Job& j, std::optional<std::string> value) {
        CollectOutcome outcome;
        if (value) {
            outcome.values.push_back(j.ctx->new_value(value, true, std::nullopt));
        } else {
            outcome.error = "TCP port unreachable: Connection refused";
        }
        run(app.require<DefaultJobCallBack>()->do_call_back(*j.ctx, std::move(outcome)));
    }
    std::vector<entity::job_indicator_alert::Model> episodes(const Job& j) {
        std::vector<entity::job_indicator_alert::Model> out;
        for (auto& r : run_value(app.require<JobIndicatorAlertDao>()->find_all())) {
            auto row = r.get();
            if (row.job_device_id == j.jd && row.job_indicator_id == j.indicator_id) out.push_back(row);
        }
        return out;
    }
    static std::size_t count_msgs(NodeClient& client, int type, const std::string& session,
                                  const std::function<bool(const json&)>& pred = nullptr) {
        std::size_t n = 0;
        for (auto& l : client.lines()) {
            if (!l.contains("msg") || l["msg"]["type"] != type || l["msg"]["session_id"] != session) continue;
            if (!pred || pred(l["msg"]["payload"])) ++n;
        }
        return n;
    }
    void connect(NodeClient& client) {
        ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; }));
    }
};

}  // namespace velmora::test
