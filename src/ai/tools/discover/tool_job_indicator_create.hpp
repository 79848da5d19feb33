// "job_indicator_create": after the user's approval, a batch of indicators
// saved on one device and collecting at once, alerting off; a device not yet
// monitored is put under monitoring first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"
#include "core/entity/job_indicator.hpp"

namespace velmora {

// The header holds just shared pointers to these classes, so forward declarations are enough; code
// that calls into them has to include their headers.
class JobDeviceService;
class JobIndicatorService;
class ToolConflictManager;
class ToolManager;

// One indicator as the agent sends it. Plain members are required by the schema, optional ones may
// be left out.
struct ToolJobIndicatorCreateItem {
    std::string name;
    std::string command;
    std::string protocol;
    std::string parser;
    std::string parse_expr;
    std::int64_t interval_secs = 0;
    // A name such as "gt" or "lte"; build_indicator has it converted to the stored operator code.
    std::string alert_op;
    // Kept as text and stored exactly as sent.
    std::string alert_threshold;
    std::optional<std::string> unit;
    std::optional<std::string> display_unit;
    std::optional<std::string> transform_expr;
    std::optional<double> range_min;
    std::optional<double> range_max;
};

// One call covers one device and must carry at least one item; call rejects an empty list.
struct ToolJobIndicatorCreateArgs {
    std::string device_id;
    std::vector<ToolJobIndicatorCreateItem> items;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolJobIndicatorCreate : public ToolBase, public BaseApp {
public:
    // The name used for the agent and the approval request. name() below returns a different
    // string, the component's own.
    static constexpr std::string_view kName = "job_indicator_create";
    static constexpr std::int16_t kId = 34;
    using Args = ToolJobIndicatorCreateArgs;

    ToolJobIndicatorCreate(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolConflictManager> gate,
                           std::shared_ptr<const JobDeviceService> job_devices,
                           std::shared_ptr<const JobIndicatorService> indicators)
        : manager_(std::move(manager)),
          gate_(std::move(gate)),
          job_devices_(std::move(job_devices)),
          indicators_(std::move(indicators)) {}

    std::string_view name() const override { return "ToolJobIndicatorCreate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Static and free of service calls, so it can run before approval.
    static entity::job_indicator::Model build_indicator(const ToolJobIndicatorCreateItem& item);
    // Reads without changing anything, unlike resolve_job_device_id, which may add the device and
    // so belongs after approval.
    boost::asio::awaitable<std::optional<std::string>> find_job_device_id(const std::string& device_id) const;
    boost::asio::awaitable<std::string> resolve_job_device_id(const std::string& device_id) const;

private:
    std::shared_ptr<ToolManager> manager_;
    // Handed to gated_call::approve, which call awaits before its first write.
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const JobDeviceService> job_devices_;
    std::shared_ptr<const JobIndicatorService> indicators_;
    // Per device id: two calls never both add a device to monitoring.
    KeyedLocks resolving_;
};

}  // namespace velmora
