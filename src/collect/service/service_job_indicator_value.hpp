// Collected samples, in memory only: one bounded ring per (job device,
// indicator), oldest first, and the metric item built from it (event 74).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "collect/dto/collect_context.hpp"
#include "core/json/record.hpp"

namespace velmora {

class ConfigService;
class JobIndicatorAlertDao;
class WsManager;

// The metric of one indicator on one job device.
struct RespMetricItem {
    std::int16_t status = 0;  // 0 no sample, 1 newest succeeded, 2 newest failed
    std::string job_device_id;
    std::optional<std::int64_t> updated_at;
    std::string job_indicator_id;
    std::vector<JobIndicatorValue> values;  // newest 5, oldest first
    std::optional<entity::job_indicator_alert::Model> alert;
};
VELMORA_JSON(RespMetricItem, (status, job_device_id, updated_at, job_indicator_id, values, alert))
VELMORA_JSON_OPTIONS(RespMetricItem, o) { o.omit_none({"alert"}); }

class JobIndicatorValueService : public BaseApp {
public:
    static constexpr std::size_t kDefaultCacheSize = 36;
    static constexpr std::size_t kMetricValues = 5;

    JobIndicatorValueService(std::shared_ptr<WsManager> ws, std::shared_ptr<ConfigService> config,
                             std::shared_ptr<JobIndicatorAlertDao> alerts);
    std::string_view name() const override { return "JobIndicatorValueService"; }

    // Stores the samples, completing them in place (blank id -> new id,
    // updated_at -> now); 40051 / 40052 at the first sample without ids.
    boost::asio::awaitable<void> push_all(std::vector<JobIndicatorValue>& values) const;
    std::optional<JobIndicatorValue> find_by_id(std::string_view id) const;
    // duration_ms <= 0: the whole ring; else samples at or after now - duration.
    std::vector<JobIndicatorValue> list_by_range(std::string_view job_device_id, std::string_view job_indicator_id,
                                                 std::int64_t duration_ms) const;
    bool delete_by_indicator(std::string_view job_device_id, std::string_view job_indicator_id) const;
    std::size_t delete_by_job_device_ids(const std::vector<std::string>& job_device_ids) const;
    std::set<std::string, std::less<>> referenced_job_device_ids() const;
    RespMetricItem build_metric(std::string_view job_device_id, std::string_view job_indicator_id) const;
    // The JSON text of build_metric's item, as event 74 carries it.
    std::string metric_text(std::string_view job_device_id, std::string_view job_indicator_id) const;
    // Sends the pair's metric item to every client as event 74. A client
    // whose queue is full is not dropped from: until it catches up it gets
    // one event per pair, with the newest samples, as its queue drains.
    void notify_metric(std::string_view job_device_id, std::string_view job_indicator_id) const;
    // Events that a newer one of the same pair replaced for a client behind.
    std::uint64_t folded_events() const;

    struct State;

private:
    void append_metric_text(std::string& out, std::string_view job_device_id, std::string_view job_indicator_id) const;

    std::shared_ptr<State> state_;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<JobIndicatorAlertDao> alerts_;
};

}  // namespace velmora
