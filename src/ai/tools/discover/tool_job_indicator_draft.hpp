// "job_indicator_draft": the discovery agent hands in candidate indicators
// of its running discovery; they wait for the user's adoption and start no
// collection. Outside a discovery run the call fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/entity/job_discover_item.hpp"

namespace velmora {

// Forward declarations suffice for the shared pointers below; the .cpp includes the full headers.
class FlowJobDiscover;
class JobDiscoverService;
class ToolManager;

// One candidate as the agent sends it; build_candidate adds the discovery and device ids, which
// are no part of it.
struct ToolJobIndicatorDraftItem {
    std::string name;
    std::string command;
    std::string protocol;
    std::string parser;
    std::string parse_expr;
    // In seconds; a suggestion that is stored with the candidate.
    std::int64_t interval_secs = 0;
    std::string alert_op;
    std::string alert_threshold;
    std::optional<std::string> unit;
    // Why the agent proposes the indicator and how it chose the threshold.
    std::optional<std::string> reason;
    // The value the agent measured, kept as text without any parsing.
    std::optional<std::string> sample_value;
    std::optional<std::string> display_unit;
    std::optional<std::string> transform_expr;
    std::optional<double> range_min;
    std::optional<double> range_max;
};

// Carries no device id: the device follows from the running discovery.
struct ToolJobIndicatorDraftArgs {
    std::vector<ToolJobIndicatorDraftItem> items;
};

// Holds no state of its own beyond pointers to services, so calls share nothing through this
// object.
class ToolJobIndicatorDraft : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "job_indicator_draft";
    static constexpr std::int16_t kId = 28;
    using Args = ToolJobIndicatorDraftArgs;

    ToolJobIndicatorDraft(std::shared_ptr<ToolManager> manager, std::shared_ptr<const FlowJobDiscover> flow,
                          std::shared_ptr<const JobDiscoverService> discovers)
        : manager_(std::move(manager)), flow_(std::move(flow)), discovers_(std::move(discovers)) {}

    std::string_view name() const override { return "ToolJobIndicatorDraft"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    // Throws AiToolError outside a discovery, for an empty batch and when saving fails; otherwise
    // returns the text shown to the agent.
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Static, so it needs no services; call runs it for the whole batch before saving.
    static entity::job_discover_item::Model build_candidate(const ToolJobIndicatorDraftItem& item,
                                                            const std::string& discover_id,
                                                            const std::string& job_device_id);

private:
    std::shared_ptr<ToolManager> manager_;
    // Asked by call for the discovery that belongs to the run's request id; an empty answer ends
    // the call.
    std::shared_ptr<const FlowJobDiscover> flow_;
    std::shared_ptr<const JobDiscoverService> discovers_;
};

// The item schema shared by the draft and create tools; the draft adds its own fields.
nlohmann::json indicator_item_schema(bool draft);

}  // namespace velmora
