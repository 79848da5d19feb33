// Collector of protocol 4: SNMP get or walk from the indicator's settings, the
// answer reduced to one value (or a counter's rate per second), then the
// transform. Also writes the built-in SNMP indicators at start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

namespace snmp {
class SnmpClient;
struct VarBind;
}  // namespace snmp

class AgentCollector;
class ConfigSnmpService;
class DeviceService;
class JobIndicatorService;

// The argument value of SNMP indicators.
struct SnmpIndicatorSpec {
    std::string op;
    std::vector<std::string> oids;
    std::optional<std::string> reduce;
    bool rate = false;

    // Error with the decoder's message.
    static SnmpIndicatorSpec decode(std::string_view text);
};

struct SnmpReduce {
    enum Kind : std::uint8_t { First = 0, Sum = 1, Avg = 2, Max = 3, Min = 4, Count = 5 };
    Kind kind = First;
    static std::optional<SnmpReduce> from_name(std::string_view name);
    // Over a non-empty list.
    double apply(const std::vector<double>& numbers) const;
};

// job id -> (last counter value, its time in ms); lives as long as the process.
class SnmpRateCache {
public:
    // Stores `entry` under `key` and gives the pair that was there, in one step.
    std::optional<std::pair<double, std::int64_t>> swap(const std::string& key, std::pair<double, std::int64_t> entry);

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::pair<double, std::int64_t>> map;
    };
    std::array<Shard, kShards> shards_;
};

class CollectorSnmp : public BaseApp, public Collector {
public:
    static constexpr std::size_t kWalkRows = 1024;

    CollectorSnmp(std::shared_ptr<DeviceService> devices, std::shared_ptr<AgentCollector> agent,
                  std::shared_ptr<ConfigSnmpService> profiles, std::shared_ptr<JobIndicatorService> indicators);

    std::string_view name() const override { return "CollectorSnmp"; }
    // Registers the collector, then writes the missing built-in indicators.
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorSnmp"; }
    std::int16_t get_protocol() const override { return 4; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;

    // A connected client for the device, from its SNMP profile.
    Task<std::shared_ptr<snmp::SnmpClient>> build_client(std::string device_id) const;
    // The value text, or none while a counter has no baseline.
    Task<std::optional<std::string>> sample(snmp::SnmpClient& client, const SnmpIndicatorSpec& spec,
                                            const CollectContext& ctx) const;
    std::optional<double> compute_rate(const std::string& job_id, double x) const;
    Task<void> seed_default_indicators() const;

    static std::vector<double> to_numbers(const std::vector<snmp::VarBind>& binds);
    static std::string format_number(double x);
    static const std::string_view kDefaultTemplates;

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<AgentCollector> agent_;
    std::shared_ptr<ConfigSnmpService> profiles_;
    std::shared_ptr<JobIndicatorService> indicators_;
    std::shared_ptr<SnmpRateCache> rates_;
};

}  // namespace velmora
