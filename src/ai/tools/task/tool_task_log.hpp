// "task_log": one task's latest progress lines and, once it has ended, its
// result page by page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/tools/task/task_tool_base.hpp"

namespace velmora {

struct ToolTaskLogArgs {
    std::string task_id;
    std::optional<std::uint64_t> tail_lines;
    std::optional<bool> include_result;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> internal_call_id;
};

// The text cut to its last `n` characters (Unicode scalar values).
std::string fit_tail(std::string_view text, std::size_t n);

class ToolTaskLog : public TaskToolBase<ToolTaskLog> {
public:
    static constexpr std::string_view kName = "task_log";
    static constexpr std::int16_t kId = 53;
    static constexpr std::uint64_t kTailDefault = 30, kTailMax = 200;
    static constexpr std::size_t kTailChars = 6000;
    static constexpr std::uint64_t kPageLines = 1000;
    using Args = ToolTaskLogArgs;
    using TaskToolBase::TaskToolBase;

    std::string_view name() const override { return "ToolTaskLog"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> run(Args args, const AiRunContext& run, const std::string& chat_id) const;

    // "[最终结果] showing lines X-Y of Z\n…"; throws "offset past end of result,
    // total lines={}" or "limit must be greater than 0".
    static std::string page_result(std::string_view result, std::optional<std::int64_t> offset,
                                   std::optional<std::uint64_t> limit);
};

}  // namespace velmora
