// "desktop_action": the assistant's hands on the local desktop. One call is
// one action or a batch of up to 20, approved once, run in order through the
// desktop service; a step may wait for the window to change and report the
// elements that appeared and disappeared. A failing step stops the batch;
// done steps stay done.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "desktop/core/desktop_model.hpp"

namespace velmora {

class AiRunContext;
class DesktopService;
class ToolConflictManager;
class ToolManager;

struct DesktopActionSpec {
    std::string action;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::string> button;
    bool double_click = false;
    std::optional<std::string> text;
    std::optional<std::string> keys;
    std::optional<std::int32_t> amount;
    bool horizontal = false;
    std::optional<std::string> window_id;
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::uint64_t> eid;
    bool submit = false;
};

struct ToolDesktopActionArgs {
    DesktopActionSpec spec;  // the single action; with `actions` only its window_id counts
    std::optional<std::vector<DesktopActionSpec>> actions;
    std::optional<std::string> internal_call_id;
};

class ToolDesktopAction : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "desktop_action";
    static constexpr std::int16_t kId = 50;
    static constexpr std::size_t kMaxActions = 20;
    static constexpr std::uint64_t kMaxWaitMs = 8000;
    // The wait's snapshots: bounded, and without probing hidden leaves.
    static constexpr std::uint64_t kSignalNodes = 400;
    static constexpr std::uint64_t kSignalDepth = 24;
    static constexpr std::chrono::milliseconds kEmptyWindowSleep{1200};
    static constexpr std::chrono::milliseconds kFirstPoll{400};
    static constexpr std::chrono::milliseconds kMaxPoll{1600};
    static constexpr std::uint32_t kMaxPolls = 5;
    static constexpr std::chrono::milliseconds kSettle{150};
    static constexpr std::size_t kListedAdded = 14;
    using Args = ToolDesktopActionArgs;

    ToolDesktopAction(std::shared_ptr<ToolManager> manager, std::shared_ptr<const DesktopService> desktop,
                      std::shared_ptr<const ToolConflictManager> gate)
        : manager_(std::move(manager)), desktop_(std::move(desktop)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolDesktopAction"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The plan: 1 to 20 normalized actions; fails (execution kind) before anything runs.
    static std::vector<DesktopActionSpec> resolve_actions(const Args& args);
    static DesktopActionSpec normalize_spec(const DesktopActionSpec& spec, const std::optional<std::string>& default_window);
    static std::string render_diff(const SnapshotDiff& diff, std::uint64_t elapsed_ms, std::uint32_t polls);

private:
    boost::asio::awaitable<std::string> run_step(const AiRunContext& run, const DesktopActionSpec& spec) const;
    boost::asio::awaitable<std::string> execute_one(const DesktopActionSpec& spec) const;
    boost::asio::awaitable<void> activate(const DesktopActionSpec& spec) const;
    boost::asio::awaitable<ActionSignal> signal(const std::optional<std::string>& window_id) const;
    boost::asio::awaitable<std::string> wait_gate(const AiRunContext& run, const DesktopActionSpec& spec, std::string action_text,
                                                  const ActionSignal& before) const;

    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const DesktopService> desktop_;
    std::shared_ptr<const ToolConflictManager> gate_;
};

}  // namespace velmora
