// "desktop_snapshot": the assistant's look at the local desktop. It lists the
// top-level windows, or reads one window's element tree through the desktop
// service and pages the elements in view as numbered lines, or searches the
// whole tree for a keyword.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "desktop/core/desktop_model.hpp"

namespace velmora {

class ToolManager;
class DesktopService;

struct ToolDesktopSnapshotArgs {
    std::optional<std::string> window_id;
    bool list_windows = false;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> query;
};

class ToolDesktopSnapshot : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "desktop_snapshot";
    static constexpr std::int16_t kId = 49;
    static constexpr std::size_t kInteractiveCap = 90;
    static constexpr std::size_t kTextCap = 60;
    static constexpr std::uint64_t kPage = 120;
    static constexpr std::size_t kMaxHits = 40;
    using Args = ToolDesktopSnapshotArgs;

    ToolDesktopSnapshot(std::shared_ptr<ToolManager> manager, std::shared_ptr<DesktopService> desktop)
        : manager_(std::move(manager)), desktop_(std::move(desktop)) {}

    std::string_view name() const override { return "ToolDesktopSnapshot"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static void render_viewport(const DesktopSnapshot& snapshot, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                                std::string& out);
    static void render_query(const DesktopNode& root, std::string_view query, std::string& out);
    static std::string render_windows(const std::vector<DesktopWindow>& windows);
    static std::string render_snapshot(const DesktopSnapshot& snapshot, const Args& args);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<DesktopService> desktop_;
};

}  // namespace velmora
