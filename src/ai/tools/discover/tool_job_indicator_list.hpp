// "job_indicator_list": the indicators in force on one device (its job
// device's links), paged and filtered by name; read only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/entity/job_device_2_indicator.hpp"

namespace velmora {

// Forward declared because the class below keeps nothing but shared pointers to them.
class JobDeviceService;
class ToolManager;

// Raw input: call trims device_id, trims and lowers keyword, and settles offset and limit.
struct ToolJobIndicatorListArgs {
    std::string device_id;
    std::optional<std::string> keyword;
    // Counts matches after the keyword filter, starting at 0.
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

// One row of the answer, with the stored codes already turned back into names. It merges the
// indicator's definition with the period from the device's link.
struct ToolJobIndicatorListItem {
    // The id the update tool expects.
    std::string indicator_id;
    std::string name;
    std::string protocol;
    std::string command;
    std::string parser;
    std::string parse_expr;
    std::int64_t interval_secs = 0;
    // Whether this indicator is collected; the device has a switch of its own, reported as
    // monitor_enabled.
    bool enabled = false;
    bool alert_enabled = false;
    std::string alert_op;
    std::string alert_threshold;
    bool is_default = false;
    std::optional<std::string> unit;
    std::optional<std::string> display_unit;
    std::optional<std::string> transform_expr;
    std::optional<double> range_min;
    std::optional<double> range_max;
};

// The defaults describe a device that is not in inspection, and call leaves them so in that case.
struct ToolJobIndicatorListOutput {
    std::string device_id;
    bool in_monitor = false;
    bool monitor_enabled = false;
    // Matches on all pages together; the agent pages on while offset plus the page size is below
    // it.
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<ToolJobIndicatorListItem> indicators;
};

// Read-only tool without state between calls; each listing loads the devices afresh.
class ToolJobIndicatorList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "job_indicator_list";
    static constexpr std::int16_t kId = 33;
    using Args = ToolJobIndicatorListArgs;

    ToolJobIndicatorList(std::shared_ptr<ToolManager> manager, std::shared_ptr<const JobDeviceService> job_devices)
        : manager_(std::move(manager)), job_devices_(std::move(job_devices)) {}

    std::string_view name() const override { return "ToolJobIndicatorList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const JobDeviceService> job_devices_;
};

}  // namespace velmora
