// Collector of protocol 5: does the indicator's URL answer, and how many
// milliseconds until the head of the final response.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/base_app.hpp"
#include "collect/collector/collector_base.hpp"

namespace velmora {

class AgentCollector;

class CollectorHttp : public BaseApp, public Collector {
public:
    static constexpr std::chrono::seconds kRequestLimit{10};

    explicit CollectorHttp(std::shared_ptr<AgentCollector> agent) : agent_(std::move(agent)) {}

    std::string_view name() const override { return "CollectorHttp"; }
    boost::asio::awaitable<void> start() override;

    std::string_view collector_name() const override { return "CollectorHttp"; }
    std::int16_t get_protocol() const override { return 5; }
    IndicatorArgTemplate get_arg_template() const override;
    Task<std::vector<JobIndicatorValue>> collection(const CollectContext& ctx) const override;

    // Milliseconds from sending a GET to the head of the final response
    // (redirects followed); Error with the client's text or "HTTP {status}".
    static Task<double> head_millis(std::string url, std::chrono::milliseconds limit);

private:
    std::shared_ptr<AgentCollector> agent_;
};

}  // namespace velmora
