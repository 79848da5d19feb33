// "task_wait": holds the call until a background task ends, the waiting time
// runs out or the run is stopped, whichever comes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/tools/task/task_tool_base.hpp"

namespace velmora {

struct ToolTaskWaitArgs {
    std::optional<std::string> task_id;
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<std::string> internal_call_id;
};

class ToolTaskWait : public TaskToolBase<ToolTaskWait> {
public:
    static constexpr std::string_view kName = "task_wait";
    static constexpr std::int16_t kId = 55;
    static constexpr std::uint64_t kDefaultSecs = 60, kMaxSecs = 600;
    using Args = ToolTaskWaitArgs;
    using TaskToolBase::TaskToolBase;

    std::string_view name() const override { return "ToolTaskWait"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> run(Args args, const AiRunContext& run, const std::string& chat_id) const;
    // The waiting time in whole seconds: 60 when absent, 1 at least, 600 at most.
    static std::uint64_t wait_secs(std::optional<std::uint64_t> asked);
};

}  // namespace velmora
