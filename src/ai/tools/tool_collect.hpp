// The tools of one agent: the request's built-in tools serving the agent's
// domain, each wrapped with the builder's done push; for the main agent the
// tools of the connected MCP servers follow, minus those whose name a
// built-in tool already has.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

// The tools the connected MCP servers offer, in the pool's order, as dynamic
// tools; never fails and never waits for a server.
class McpToolSource : public BaseApp {
public:
    std::string_view name() const override { return "McpToolSource"; }
    virtual std::vector<kiln_agent::DynamicTool> collect_kiln_tools() const { return {}; }
};

struct ToolBaseCollect {
    static std::vector<kiln_agent::DynamicTool> collect(const ToolList& tools, const McpToolSource& pool,
                                                        std::uint8_t domain, const DonePushRef& done);
    static std::vector<kiln_agent::DynamicTool> collect_mcp(const McpToolSource& pool,
                                                            const std::set<std::string>& builtin_names,
                                                            const DonePushRef& done);
    // The wire names of the tools serving the main agent.
    static std::set<std::string> main_builtin_names(const ToolList& tools);
};

}  // namespace velmora
