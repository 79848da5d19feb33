// "snmp_probe": one read-only SNMP operation against an inventory device with
// its own SNMP settings: get of exact instances, walk of one subtree up to a
// row limit, or suggest (the maker's candidates from the vendor knowledge
// base, chosen by the device's sysObjectID, with the generic ones).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/discover/vendor_knowledge.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class CollectorSnmp;
class ToolManager;

struct ToolSnmpProbeArgs {
    std::string device_id;
    std::string op;
    std::vector<std::string> oids;
    std::optional<std::uint64_t> max_rows;
};

struct ToolSnmpProbeRow {
    std::string oid;
    std::string value_type;
    std::string value;
};

struct ToolSnmpProbeOutput {
    std::string device_id;
    std::string op;
    std::vector<ToolSnmpProbeRow> rows;
    std::optional<bool> truncated;  // written only when true
    std::optional<std::string> sys_descr;
    std::optional<std::string> sys_object_id;
    std::optional<std::string> vendor;
    std::optional<std::vector<KnowledgeIndicator>> vendor_indicators;
    std::optional<std::vector<KnowledgeIndicator>> generic_indicators;
};

class ToolSnmpProbe : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "snmp_probe";
    static constexpr std::int16_t kId = 45;
    static constexpr std::uint64_t kDefaultRows = 50;
    static constexpr std::uint64_t kMaxRows = 200;
    using Args = ToolSnmpProbeArgs;

    ToolSnmpProbe(std::shared_ptr<ToolManager> manager, std::shared_ptr<const CollectorSnmp> snmp)
        : manager_(std::move(manager)), snmp_(std::move(snmp)) {}

    std::string_view name() const override { return "ToolSnmpProbe"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The walk's row limit: 50 when absent, 0 as 1, at most 200.
    static std::size_t row_limit(std::optional<std::uint64_t> max_rows);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const CollectorSnmp> snmp_;
};

}  // namespace velmora
