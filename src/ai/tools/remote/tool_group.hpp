// "select_all_group": the device groups with the id and name of their
// members, ranked by keyword hits on the group and its members and paged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ai/tools/remote/tool_device_list.hpp"

namespace velmora {

class GroupService;

struct ToolGroupArgs {
    std::uint64_t page_number = 0;
    std::uint64_t page_size = 5;
    std::optional<std::string> keyword;
};

class ToolGroup : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "select_all_group";
    static constexpr std::int16_t kId = 15;
    using Args = ToolGroupArgs;

    ToolGroup(std::shared_ptr<ToolManager> manager, std::shared_ptr<const GroupService> groups,
              std::shared_ptr<const DeviceService> devices)
        : manager_(std::move(manager)), groups_(std::move(groups)), devices_(std::move(devices)) {}

    std::string_view name() const override { return "ToolGroup"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // One point per word that hits the group id, its name, a member id or a member name.
    static std::size_t score_group(const RespAiGroupInfo& group, const std::vector<std::string>& words);
    static std::vector<RespAiGroupInfo> filter_groups(std::vector<RespAiGroupInfo> groups,
                                                      const std::vector<std::string>& words);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const GroupService> groups_;
    std::shared_ptr<const DeviceService> devices_;
};

}  // namespace velmora
