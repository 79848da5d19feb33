// The tools of one agent: the request's built-in tools serving the agent's
// domain, each wrapped with the builder's done push; for the main agent the
// tools of the connected MCP servers follow, minus those whose name a
// built-in tool already has.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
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
    static std::set<std::string> wire_names(const ToolList& tools, std::uint8_t domain);
};

// `ToolBaseCollect::collect` with the wrapped built-in half kept per domain
// for the tool list and done push it was made from: a wrapped tool holds no
// state of a request, and a registered tool's name and schema do not change,
// so a request with the same tools copies them instead of wrapping every tool
// again. A tool whose description varies is wrapped afresh in its place. The MCP half is collected for each request.
// A kept entry holds its list, so no address in it is reused by another tool.
class KeptToolCollect {
public:
    std::vector<kiln_agent::DynamicTool> collect(const ToolList& tools, const McpToolSource& pool, std::uint8_t domain,
                                                 const DonePushRef& done) const;
    struct Shared {
        SharedTools tools;
        // The wire names of the built-in tools serving the domain.
        std::shared_ptr<const std::set<std::string>> wire_names;
    };
    // The same tools, the kept ones shared rather than copied.
    Shared collect_shared(const ToolList& tools, const McpToolSource& pool, std::uint8_t domain,
                          const DonePushRef& done) const;

private:
    struct Kept {
        ToolList tools;
        DonePushRef done;
        SharedTools builtin;
        // The places in `builtin` of the tools whose description varies.
        std::vector<std::pair<std::size_t, ToolRef>> varying;
        std::set<std::string> names;
        std::shared_ptr<const std::set<std::string>> wire_names;
    };
    std::shared_ptr<const Kept> kept(const ToolList& tools, std::uint8_t domain, const DonePushRef& done) const;

    mutable std::mutex mu_;
    mutable std::map<std::uint8_t, std::shared_ptr<const Kept>> kept_;
};

}  // namespace velmora
