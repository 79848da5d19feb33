// Collector of protocol 1: runs the indicator's command on the device over a
// headless SSH shell of its own and parses exit status and output into one
// sample. The anchor pool keeps the device's connection up between runs.
#pragma once

#include <chrono>
#include <memory>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class AgentCollector;
class ClientSessionFactory;
class ConfigService;
class ConfigSshService;
class DeviceService;
class SshAnchorPool;

class CollectorSsh : public BaseApp, public Collector {
public:
    static constexpr std::chrono::seconds kDefaultExecLimit{30};

    CollectorSsh(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigService> config,
                 std::shared_ptr<AgentCollector> agent, std::shared_ptr<SshAnchorPool> pool,
                 std::shared_ptr<ConfigSshService> configs, std::shared_ptr<ClientSessionFactory> factory)
        : devices_(std::move(devices)),
          config_(std::move(config)),
          agent_(std::move(agent)),
          pool_(std::move(pool)),
          configs_(std::move(configs)),
          factory_(std::move(factory)) {}

    std::string_view name() const override { return "CollectorSsh"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorSsh"; }
    std::int16_t get_protocol() const override { return 1; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;
    bool shares_session() const override { return true; }

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<AgentCollector> agent_;
    std::shared_ptr<SshAnchorPool> pool_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<ClientSessionFactory> factory_;
};

// The exec time-out of command collectors: `job_exec_timeout_secs`, 30 s
// below 1 or without a settings row.
boost::asio::awaitable<std::chrono::seconds> exec_time_limit(const ConfigService& config);
// The debug form of an optional sample value: None or Some("...").
std::string debug_value(const std::optional<std::string>& value);

}  // namespace velmora
