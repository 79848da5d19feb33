// "job_indicator_update": after the user's approval, one indicator of a
// monitored device changed in the given fields only, with its period on
// that device; in force at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class JobDeviceService;
class JobIndicatorService;
class ToolConflictManager;
class ToolManager;

// Only the two ids are plain strings, so a missing id and an empty one look alike here. The other
// fields are optional, which keeps "not given" apart from a given empty string, zero or false:
// enabled = false is a change to make, while an unset enabled says nothing about that field.
struct ToolJobIndicatorUpdateArgs {
    std::string device_id;
    std::string indicator_id;
    std::optional<std::string> name;
    std::optional<std::string> command;
    std::optional<std::string> protocol;
    std::optional<std::string> parser;
    std::optional<std::string> parse_expr;
    std::optional<std::int64_t> interval_secs;
    std::optional<std::string> alert_op;
    std::optional<std::string> alert_threshold;
    std::optional<std::string> unit;
    std::optional<std::string> display_unit;
    std::optional<std::string> transform_expr;
    std::optional<double> range_min;
    std::optional<double> range_max;
    std::optional<bool> enabled;
    std::optional<bool> alert_enabled;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

// Keeps nothing between calls except its four shared services. Three of them are held as pointers
// to const, so the const call() can use just their const methods.
class ToolJobIndicatorUpdate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "job_indicator_update";
    static constexpr std::int16_t kId = 35;
    using Args = ToolJobIndicatorUpdateArgs;

    ToolJobIndicatorUpdate(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolConflictManager> gate,
                           std::shared_ptr<const JobDeviceService> job_devices,
                           std::shared_ptr<const JobIndicatorService> indicators)
        : manager_(std::move(manager)),
          gate_(std::move(gate)),
          job_devices_(std::move(job_devices)),
          indicators_(std::move(indicators)) {}

    // Differs from kName: this one is the class-style component name, while kName holds the
    // snake_case tool name.
    std::string_view name() const override { return "ToolJobIndicatorUpdate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    // args is taken by value so that its strings live in the coroutine frame across suspensions.
    // ctx is a reference, so the caller must keep it alive until the awaitable has finished.
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const JobDeviceService> job_devices_;
    std::shared_ptr<const JobIndicatorService> indicators_;
};

}  // namespace velmora
