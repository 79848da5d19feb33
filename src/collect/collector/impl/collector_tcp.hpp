// Collector of protocol 6: can a TCP connection to the indicator's port be
// opened, and in how many milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class AgentCollector;
class DeviceDao;

class CollectorTcp : public BaseApp, public Collector {
public:
    static constexpr std::chrono::seconds kConnectLimit{5};

    CollectorTcp(std::shared_ptr<DeviceDao> devices, std::shared_ptr<AgentCollector> agent)
        : devices_(std::move(devices)), agent_(std::move(agent)) {}

    std::string_view name() const override { return "CollectorTcp"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorTcp"; }
    std::int16_t get_protocol() const override { return 6; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;

    // The host of the job's device as stored; Error when there is none.
    Task<std::string> resolve_host(const CollectContext& ctx) const;
    static constexpr std::string_view kPortError = "collection argument requires a port number to probe (1~65535)";
    // 1..65535 from the argument text (trimmed, optional "+"), or none.
    static std::optional<std::uint16_t> parse_port(std::string_view text);
    // Milliseconds of a connect to (host, port) within `limit`; Error with the
    // connect error's text, or "connection timed out ({}s)".
    static Task<double> connect_millis(std::string host, std::uint16_t port, std::chrono::seconds limit);

private:
    std::shared_ptr<DeviceDao> devices_;
    std::shared_ptr<AgentCollector> agent_;
};

}  // namespace velmora
