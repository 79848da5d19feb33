#include "ai/tools/tool_collect.hpp"

#include <spdlog/spdlog.h>

#include "ai/tools/tool_out_wrap.hpp"
#include "core/standing_notices.hpp"

namespace velmora {

namespace ka = kiln_agent;

namespace {

std::vector<ka::DynamicTool> wrap_serving(const ToolList& tools, std::uint8_t domain, const DonePushRef& done) {
    std::vector<ka::DynamicTool> out;
    for (const auto& t : tools) {
        if (t->serves(domain)) out.push_back(t->as_kiln_tool(done));
    }
    return out;
}

std::set<std::string> names_of(const std::vector<ka::DynamicTool>& tools) {
    std::set<std::string> names;
    for (const auto& t : tools) names.insert(t.name());
    return names;
}

void append_mcp(std::vector<ka::DynamicTool>& out, const McpToolSource& pool, const std::set<std::string>& names,
                const DonePushRef& done) {
    auto mcp = ToolBaseCollect::collect_mcp(pool, names, done);
    out.reserve(out.size() + mcp.size());
    for (auto& m : mcp) out.push_back(std::move(m));
}

}  // namespace

std::vector<ka::DynamicTool> ToolBaseCollect::collect(const ToolList& tools, const McpToolSource& pool,
                                                      std::uint8_t domain, const DonePushRef& done) {
    std::vector<ka::DynamicTool> out = wrap_serving(tools, domain, done);
    if (domain == 0) append_mcp(out, pool, names_of(out), done);
    return out;
}

std::shared_ptr<const KeptToolCollect::Kept> KeptToolCollect::kept(const ToolList& tools, std::uint8_t domain,
                                                                   const DonePushRef& done) const {
    {
        std::lock_guard lock(mu_);
        auto it = kept_.find(domain);
        if (it != kept_.end() && it->second->done == done && it->second->tools == tools) return it->second;
    }
    auto made = std::make_shared<Kept>();
    made->tools = tools;
    made->done = done;
    auto wrapped = wrap_serving(tools, domain, done);
    made->names = names_of(wrapped);
    made->builtin.reserve(wrapped.size());
    for (auto& t : wrapped) made->builtin.push_back(std::make_shared<const ka::DynamicTool>(std::move(t)));
    made->wire_names = std::make_shared<const std::set<std::string>>(ToolBaseCollect::wire_names(tools, domain));
    std::size_t at = 0;
    for (const auto& t : tools) {
        if (!t->serves(domain)) continue;
        if (t->description_varies()) made->varying.emplace_back(at, t);
        ++at;
    }
    std::lock_guard lock(mu_);
    kept_[domain] = made;
    return made;
}

std::vector<ka::DynamicTool> KeptToolCollect::collect(const ToolList& tools, const McpToolSource& pool,
                                                      std::uint8_t domain, const DonePushRef& done) const {
    const SharedTools shared = collect_shared(tools, pool, domain, done).tools;
    std::vector<ka::DynamicTool> out;
    out.reserve(shared.size());
    for (const auto& t : shared) out.push_back(*t);
    return out;
}

KeptToolCollect::Shared KeptToolCollect::collect_shared(const ToolList& tools, const McpToolSource& pool,
                                                        std::uint8_t domain, const DonePushRef& done) const {
    const auto k = kept(tools, domain, done);
    SharedTools out = k->builtin;
    for (const auto& [at, tool] : k->varying) out[at] = std::make_shared<const ka::DynamicTool>(tool->as_kiln_tool(done));
    if (domain == 0) {
        auto mcp = ToolBaseCollect::collect_mcp(pool, k->names, done);
        out.reserve(out.size() + mcp.size());
        for (auto& m : mcp) out.push_back(std::make_shared<const ka::DynamicTool>(std::move(m)));
    }
    return {std::move(out), k->wire_names};
}

std::vector<ka::DynamicTool> ToolBaseCollect::collect_mcp(const McpToolSource& pool,
                                                          const std::set<std::string>& builtin_names,
                                                          const DonePushRef& done) {
    // Collected for every model request: a conflict is written once while it lasts.
    static StandingNotices conflicts;
    auto listed = pool.collect_kiln_tools();
    std::vector<ka::DynamicTool> out;
    out.reserve(listed.size());
    std::set<std::string> dropped;
    for (auto& tool : listed) {
        if (!builtin_names.empty() && builtin_names.contains(tool.name())) {
            dropped.insert(tool.name());
            continue;
        }
        out.push_back(ToolBaseOutWrap::wrap(std::move(tool), 10000, done));
    }
    for (const auto& name : conflicts.arrived(dropped)) {
        spdlog::warn("[mcp] MCP tool name conflicts with builtin, drop MCP tool: {}", name);
    }
    return out;
}

std::set<std::string> ToolBaseCollect::main_builtin_names(const ToolList& tools) { return wire_names(tools, 0); }

std::set<std::string> ToolBaseCollect::wire_names(const ToolList& tools, std::uint8_t domain) {
    std::set<std::string> names;
    for (const auto& t : tools) {
        if (t->serves(domain)) names.emplace(t->wire_name());
    }
    return names;
}

}  // namespace velmora
