// The start of a tool call that changes the application's own records: the
// run context, the call id, then the approval gate over the arguments as the
// user is shown them (without the call id, so a repeated request is the same
// subject). Include only from .cpp files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/tools/tool_base.hpp"

namespace velmora::gated_call {

inline const std::string& call_id_of(const std::optional<std::string>& id) {
    if (!id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    return *id;
}

// The arguments record shown with its call id cleared; returns once allowed.
template <class Args>
boost::asio::awaitable<const AiRunContext*> approve(const ToolConflictManager& gate, std::string_view tool, Args args,
                                                    kiln_agent::ToolContext& ctx) {
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = call_id_of(args.internal_call_id);
    args.internal_call_id.reset();
    co_await gate.confirm_before_execute(run, call_id, std::string(tool), args);
    co_return &run;
}

// The result text as the call's one untitled item.
inline std::string publish_text(kiln_agent::ToolContext& ctx, std::string text) {
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

}  // namespace velmora::gated_call
