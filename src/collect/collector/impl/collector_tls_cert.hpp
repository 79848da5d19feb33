// Collector of protocol 7: days left before the certificate that the
// device's TLS service presents expires. Every certificate is accepted:
// reading it is the measurement, and no trust decision is kept.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class AgentCollector;
class DeviceDao;

class CollectorTlsCert : public BaseApp, public Collector {
public:
    static constexpr std::uint16_t kDefaultPort = 443;
    static constexpr std::chrono::seconds kConnectLimit{10};
    static constexpr std::chrono::seconds kHandshakeLimit{10};

    CollectorTlsCert(std::shared_ptr<DeviceDao> devices, std::shared_ptr<AgentCollector> agent)
        : devices_(std::move(devices)), agent_(std::move(agent)) {}

    std::string_view name() const override { return "CollectorTlsCert"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorTlsCert"; }
    std::int16_t get_protocol() const override { return 7; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;

    // Days until the leaf certificate of (host, port) expires, negative once
    // expired; Error with the step's text.
    static Task<double> cert_days_left(std::string host, std::uint16_t port);

private:
    std::shared_ptr<DeviceDao> devices_;
    std::shared_ptr<AgentCollector> agent_;
};

}  // namespace velmora
