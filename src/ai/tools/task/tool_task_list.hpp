// "task_list": the chat's background tasks, one summary line each.
#pragma once

#include <optional>
#include <string>

#include "ai/tools/task/task_tool_base.hpp"

namespace velmora {

struct ToolTaskListArgs {
    std::optional<std::string> internal_call_id;
};

class ToolTaskList : public TaskToolBase<ToolTaskList> {
public:
    static constexpr std::string_view kName = "task_list";
    static constexpr std::int16_t kId = 52;
    using Args = ToolTaskListArgs;
    using TaskToolBase::TaskToolBase;

    std::string_view name() const override { return "ToolTaskList"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> run(Args args, const AiRunContext& run, const std::string& chat_id) const;
};

}  // namespace velmora
