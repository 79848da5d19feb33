// "web_search" of the command-suggestion and skill-extraction agents: the
// chat tool's query resolution, relay request and section split, with no
// approval, cancel race or finished-call report.
#pragma once

#include <string>
#include <string_view>

#include "ai/tools/web/tool_web_search.hpp"

namespace velmora {

struct ToolSuggestWebSearch {
    static constexpr std::string_view kName = "web_search";
    using Args = ToolWebSearchArgs;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Wrapped for a flow's model: budget 10000 tokens, over-long items kept in overflow files.
    static kiln_agent::DynamicTool as_kiln_tool();
};

}  // namespace velmora
