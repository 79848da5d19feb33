// "task_kill": asks one task of the chat to stop; its owner records the end.
#pragma once

#include <optional>
#include <string>

#include "ai/tools/task/task_tool_base.hpp"

namespace velmora {

struct ToolTaskKillArgs {
    std::string task_id;
    std::optional<std::string> internal_call_id;
};

class ToolTaskKill : public TaskToolBase<ToolTaskKill> {
public:
    static constexpr std::string_view kName = "task_kill";
    static constexpr std::int16_t kId = 54;
    using Args = ToolTaskKillArgs;
    using TaskToolBase::TaskToolBase;

    std::string_view name() const override { return "ToolTaskKill"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> run(Args args, const AiRunContext& run, const std::string& chat_id) const;
};

}  // namespace velmora
