#include "ai/tools/tool_collect.hpp"

#include <spdlog/spdlog.h>

#include "ai/tools/tool_out_wrap.hpp"

namespace velmora {

namespace ka = kiln_agent;

std::vector<ka::DynamicTool> ToolBaseCollect::collect(const ToolList& tools, const McpToolSource& pool,
                                                      std::uint8_t domain, const DonePushRef& done) {
    std::vector<ka::DynamicTool> out;
    for (const auto& t : tools) {
        if (t->serves(domain)) out.push_back(t->as_kiln_tool(done));
    }
    if (domain != 0) return out;
    std::set<std::string> names;
    for (const auto& t : out) names.insert(t.name());
    for (auto& m : collect_mcp(pool, names, done)) out.push_back(std::move(m));
    return out;
}

std::vector<ka::DynamicTool> ToolBaseCollect::collect_mcp(const McpToolSource& pool,
                                                          const std::set<std::string>& builtin_names,
                                                          const DonePushRef& done) {
    auto listed = pool.collect_kiln_tools();
    std::vector<ka::DynamicTool> out;
    out.reserve(listed.size());
    for (auto& tool : listed) {
        if (!builtin_names.empty() && builtin_names.contains(tool.name())) {
            spdlog::warn("[mcp] MCP tool name conflicts with builtin, drop MCP tool: {}", tool.name());
            continue;
        }
        out.push_back(ToolBaseOutWrap::wrap(std::move(tool), 10000, done));
    }
    return out;
}

std::set<std::string> ToolBaseCollect::main_builtin_names(const ToolList& tools) {
    std::set<std::string> names;
    for (const auto& t : tools) {
        if (t->serves(0)) names.emplace(t->wire_name());
    }
    return names;
}

}  // namespace velmora
