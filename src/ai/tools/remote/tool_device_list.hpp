// "select_all_device": the registered devices with their group and
// connection settings, credentials removed, ranked by keyword hits and paged.
// Beside it the keyword and paging rules it shares with "select_all_group".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/api/device_records.hpp"

namespace velmora {

class DeviceService;
class ToolManager;

struct ToolDeviceListArgs {
    std::uint64_t page_number = 0;
    std::uint64_t page_size = 5;
    std::optional<std::string> keyword;
};

namespace device_search {

// The keyword's words, split at runs of Unicode white space; none without a keyword.
std::vector<std::string> words(const std::optional<std::string>& keyword);
// Whether the lowercased word is inside the lowercased text.
bool contains_folded(std::string_view text, std::string_view word);
// 0 becomes 1, above 20 becomes 20.
std::uint64_t page_size(std::uint64_t asked);
// Indices of the rows scoring at least 1, by score (highest first), then by
// the lowercased name's bytes, then in the given order.
std::vector<std::size_t> rank(const std::vector<std::size_t>& scores, const std::vector<std::string>& names);
// The same with the names already lowercased (only those of scoring rows are read).
std::vector<std::size_t> rank_folded(const std::vector<std::size_t>& scores, const std::vector<std::string>& folded);
// Cuts the page, stores it as the call's one untitled item and answers its JSON text.
std::string publish_page(kiln_agent::ToolContext& ctx, std::uint64_t page_number, std::uint64_t page_size,
                         std::vector<RespDevice> rows);
std::string publish_page(kiln_agent::ToolContext& ctx, std::uint64_t page_number, std::uint64_t page_size,
                         std::vector<RespAiGroupInfo> rows);
// The schema of both list tools, with the keyword's own description.
kiln_agent::Value list_parameters(const char* keyword);

}  // namespace device_search

class ToolDeviceList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "select_all_device";
    static constexpr std::int16_t kId = 14;
    using Args = ToolDeviceListArgs;

    ToolDeviceList(std::shared_ptr<ToolManager> manager, std::shared_ptr<const DeviceService> devices)
        : manager_(std::move(manager)), devices_(std::move(devices)) {}

    std::string_view name() const override { return "ToolDeviceList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The matching devices in answer order.
    static std::vector<RespDevice> filter_devices(std::vector<RespDevice> devices, const std::vector<std::string>& words);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const DeviceService> devices_;
};

}  // namespace velmora
