// Collector of protocol 2: runs the indicator's command on a pooled Telnet
// login of the device and parses its output into one sample. A scheduled run
// that finds every slot of the device taken is skipped (no sample); a user's
// run-once waits up to 60 s for a slot.
#pragma once

#include <memory>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"

namespace velmora {

class AgentCollector;
class ConfigService;
class ConfigTelnetService;
class DeviceService;
class TelnetAnchorPool;

class CollectorTelnet : public BaseApp, public Collector {
public:
    CollectorTelnet(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigTelnetService> configs,
                    std::shared_ptr<ConfigService> config, std::shared_ptr<AgentCollector> agent,
                    std::shared_ptr<TelnetAnchorPool> pool)
        : devices_(std::move(devices)),
          configs_(std::move(configs)),
          config_(std::move(config)),
          agent_(std::move(agent)),
          pool_(std::move(pool)) {}

    std::string_view name() const override { return "CollectorTelnet"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorTelnet"; }
    std::int16_t get_protocol() const override { return 2; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;
    bool shares_session() const override { return true; }
    Task<std::vector<JobIndicatorValue>> collection_manual(const CollectContext& ctx) const override;

    Task<std::vector<JobIndicatorValue>> collect(const CollectContext& ctx, bool manual) const;

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigTelnetService> configs_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<AgentCollector> agent_;
    std::shared_ptr<TelnetAnchorPool> pool_;
};

}  // namespace velmora
