#include "ai/tools/task/tool_task_wait.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/task/task_tool_base_impl.hpp"
#include "base/wait_any.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolTaskWaitArgs, (task_id, timeout_seconds, internal_call_id))
VELMORA_JSON_OPTIONS(ToolTaskWaitArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTaskWaitArgs);

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFetchHint = "用 task_log 加 include_result=true 取回结果";

std::string summaries(const std::vector<TaskEntryRef>& targets) {
    std::vector<std::string> lines;
    for (const auto& t : targets) lines.push_back(t->summary_text());
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

std::uint64_t ToolTaskWait::wait_secs(std::optional<std::uint64_t> asked) {
    return std::clamp<std::uint64_t>(asked.value_or(kDefaultSecs), 1, kMaxSecs);
}

std::string ToolTaskWait::description() const {
    return "挂起等待后台任务（子代理调查或转后台的图片识别）结束：不传 task_id 就等任意一个先结束，传了就等那一个。"
           "有任务结束立即返回，超时(默认 60 秒，上限 600)则返回当时的状态汇总(已运行/静默/进度行数)，据此判断它是否还在推进。"
           "等待期间不耗轮次。还有后台任务在跑、而你手上没有别的事可做时用它顶住本回合，不要因为闲着就收尾——那会让用户拿不到"
           "后台结果。不要用 shell sleep 代替本工具。只管子代理和图片/PDF 任务：shell_exec 转异步的命令用 shell_process_log 传 "
           "wait_seconds 等；loop_start 和传了 wake_pattern 的命令不用等，它们结束或命中规则会主动唤醒你。";
}

kiln_agent::Value ToolTaskWait::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"task_id", {{"type", "string"}, {"description", "只等这一个；不传则等任意一个先结束"}}},
          {"timeout_seconds",
           {{"type", "integer"}, {"description", "最长等待秒数，默认 60，上限 600。超时会返回状态，可再次调用继续等"}}}}},
    });
}

asio::awaitable<std::string> ToolTaskWait::run(Args args, const AiRunContext& run, const std::string& chat_id) const {
    std::vector<TaskEntryRef> targets;
    if (args.task_id) {
        targets.push_back(task_tools::require_task(*tasks_, chat_id, *args.task_id));
    } else {
        for (const auto& e : tasks_->list(chat_id)) {
            if (e->background() && !e->finished()) targets.push_back(e);
        }
        if (targets.empty()) co_return "[task_wait] no background tasks are still running, nothing to wait for";
    }
    for (const auto& t : targets) {
        if (t->finished()) co_return fmt::format("[task_wait] 已结束\n{}\n{}", t->summary_text(), kFetchHint);
    }
    const std::uint64_t secs = wait_secs(args.timeout_seconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    std::vector<Notify*> signals;
    for (const auto& t : targets) signals.push_back(&t->finish_signal());
    const auto any_ended = [&] {
        return std::any_of(targets.begin(), targets.end(), [](const TaskEntryRef& t) { return t->finished(); });
    };
    const std::vector<CancellationToken> stop{run.cancel, run.stop};
    for (;;) {
        // The looks in their fixed order; the wait below subscribes before it looks.
        if (run.cancel.is_cancelled() || run.stop.is_cancelled()) co_return "[task_wait] cancelled";
        if (any_ended()) co_return fmt::format("[task_wait] 有任务结束了\n{}\n{}", summaries(targets), kFetchHint);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            co_return fmt::format(
                "[task_wait] 等待 {}s 超时, 都还在跑\n{}\n进度行数还在涨就是在推进, 没别的事可做就再调一次继续等; "
                "静默几分钟且进度不再增长才用 task_kill",
                secs, summaries(targets));
        }
        co_await wait_until(signals, any_ended, stop, deadline);
    }
}

VELMORA_COMPONENT(ToolTaskWait, 200, [](AppRegistry& app) {
    return std::make_shared<ToolTaskWait>(app.require<ToolManager>(), app.require<TaskRegistry>(),
                                          app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
