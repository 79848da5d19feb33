// "web_fetch" of the command-suggestion and skill-extraction agents: one
// address through the chat tool's address policy and download, always
// converted to text, whole; no approval, snapshot, window or cancel race.
#pragma once

#include <string>
#include <string_view>

#include "ai/tools/web/tool_web_fetch.hpp"

namespace velmora {

struct ToolSuggestWebFetch {
    static constexpr std::string_view kName = "web_fetch";
    using Args = ToolWebFetchArgs;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Wrapped for a flow's model: budget 10000 tokens, an over-long page only cut.
    static kiln_agent::DynamicTool as_kiln_tool();
};

}  // namespace velmora
