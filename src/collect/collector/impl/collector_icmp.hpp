// Collector of protocol 3: pings the device with a short series of ICMP echo
// requests and reports the mean round-trip time of the echoes that came
// back, in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class AgentCollector;
class DeviceDao;

class CollectorIcmp : public BaseApp, public Collector {
public:
    static constexpr std::chrono::seconds kEchoWait{2};
    static constexpr int kHopLimit = 128;

    CollectorIcmp(std::shared_ptr<DeviceDao> devices, std::shared_ptr<AgentCollector> agent)
        : devices_(std::move(devices)), agent_(std::move(agent)) {}

    std::string_view name() const override { return "CollectorIcmp"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorIcmp"; }
    std::int16_t get_protocol() const override { return 3; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;

    // Echo count from the argument text: 1..10, 4 when missing or not a number.
    static std::uint16_t echo_count(const std::optional<std::string>& text);
    // An address literal as it is, else the resolver's first answer.
    static Task<boost::asio::ip::address> resolve_addr(std::string host);
    // Mean round trip (ms) of the echoes answered; Error with the last failure.
    static Task<double> ping_avg_millis(boost::asio::ip::address target, std::uint16_t count,
                                       std::chrono::steady_clock::duration wait = kEchoWait);

private:
    std::shared_ptr<DeviceDao> devices_;
    std::shared_ptr<AgentCollector> agent_;
};

}  // namespace velmora
