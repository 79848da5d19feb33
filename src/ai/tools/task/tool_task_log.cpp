#include "ai/tools/task/tool_task_log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/task/task_tool_base_impl.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolTaskLogArgs, (task_id, tail_lines, include_result, offset, limit, internal_call_id))
VELMORA_JSON_OPTIONS(ToolTaskLogArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTaskLogArgs);

namespace velmora {

std::string fit_tail(std::string_view text, std::size_t n) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size(); at += utf8_util::decode_at(text, at).len) starts.push_back(at);
    if (starts.size() <= n) return std::string(text);
    return std::string(text.substr(starts[starts.size() - n]));
}

std::string ToolTaskLog::description() const {
    return "读取某个后台任务的进度：子代理给出的是调查轨迹，图片识别给出的是已转写出的文字（可据此判断是否在重复同一段话或跑偏，"
           "是则 task_kill）。task_id 来自 task_list 或 task/image_read 转后台时返回的那个 id。默认只给最近 30 行，要更多传 "
           "tail_lines（上限 200）；任务已结束时传 include_result=true 才取回最终结果，用 offset（从 1 起的行号，负数从末尾倒数）"
           "与 limit（最多行数，默认最多 1000 行）翻页，看 showing lines X-Y of Z 继续读。禁止一次把全部进度拉进上下文。";
}

kiln_agent::Value ToolTaskLog::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"task_id", {{"type", "string"}, {"description", "要读取的后台任务 id"}}},
          {"tail_lines", {{"type", "integer"}, {"description", "最多返回多少行进度，默认 30，上限 200，取最新的那些"}}},
          {"include_result", {{"type", "boolean"}, {"description", "任务已结束时是否附带最终结果，默认 false"}}},
          {"offset",
           {{"type", "integer"},
            {"description",
             "仅 include_result=true 时有效：最终结果起始行号，从 1 开始；负数表示从末尾倒数。不传则从第 1 行开始"}}},
          {"limit",
           {{"type", "integer"}, {"description", "仅 include_result=true 时有效：最多返回最终结果行数，默认最多 1000 行"}}}}},
        {"required", {"task_id"}},
    });
}

std::string ToolTaskLog::page_result(std::string_view result, std::optional<std::int64_t> offset,
                                     std::optional<std::uint64_t> limit) {
    const auto lines = split_task_lines(result);
    const std::uint64_t total = lines.size();
    if (total == 0) return "[最终结果] showing lines 0-0 of 0";
    std::uint64_t first = 0;
    if (offset && *offset < 0) {
        const std::uint64_t k = static_cast<std::uint64_t>(-(*offset + 1)) + 1;
        first = k > total ? 0 : total - k;
    } else if (offset && *offset >= 2) {
        first = static_cast<std::uint64_t>(*offset) - 1;
        if (first >= total) throw AiToolError::execution(fmt::format("offset past end of result, total lines={}", total));
    }
    if (limit && *limit == 0) throw AiToolError::execution("limit must be greater than 0");
    const std::uint64_t count = limit ? std::min(*limit, kPageLines) : kPageLines;
    const std::uint64_t end = std::min(total, first + count);
    std::string out = fmt::format("[最终结果] showing lines {}-{} of {}\n{}", first + 1, end, total,
                                  fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                            lines.begin() + static_cast<std::ptrdiff_t>(end), "\n"));
    if (end < total) out += fmt::format("\n… truncated, showing lines {}-{} of {}", first + 1, end, total);
    return out;
}

boost::asio::awaitable<std::string> ToolTaskLog::run(Args args, const AiRunContext&, const std::string& chat_id) const {
    auto entry = task_tools::require_task(*tasks_, chat_id, args.task_id);
    const std::uint64_t wanted = std::clamp<std::uint64_t>(args.tail_lines.value_or(kTailDefault), 1, kTailMax);
    const std::string progress = entry->progress();
    auto lines = split_task_lines(progress);
    const std::size_t total = lines.size();
    if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(wanted));
    const std::string tail = fmt::format("{}", fmt::join(lines, "\n"));
    const std::string part = utf8_util::trim(tail).empty() ? std::string("(no progress yet)") : fit_tail(tail, kTailChars);
    std::string out = fmt::format("{}\n[最近 {} 行, 共 {} 行]\n{}", entry->summary_text(), lines.size(), total, part);
    const auto result = entry->result();
    if (args.include_result.value_or(false)) {
        if (result) out += "\n\n" + page_result(*result, args.offset, args.limit);
        else out += "\n\n[最终结果] 还没有(任务未结束)";
    } else if (entry->finished() && result) {
        out += "\n\n(任务已结束, 需要完整结果请再调一次并传 include_result=true)";
    }
    co_return out;
}

VELMORA_COMPONENT(ToolTaskLog, 200, [](AppRegistry& app) {
    return std::make_shared<ToolTaskLog>(app.require<ToolManager>(), app.require<TaskRegistry>(),
                                         app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
