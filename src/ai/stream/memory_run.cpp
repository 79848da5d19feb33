// The run memory: what a run adds to the context's message list, merged
// with the history it started from, and the images it leaves behind.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "ai/memory/tool_history.hpp"
#include "ai/stream/stream_runner.hpp"

namespace velmora {

namespace kc = kiln_core;
using Messages = std::vector<kc::Message>;

namespace {

// Builds a run's messages piece by piece, then joins them to the starting history and stores the
// result as the context's memory. Streamed text and tool calls become assistant messages in
// arrival order; merge_run_messages removes addon messages and repairs the tool history before
// keep_run_messages swaps the list in. Two further methods edit the stored list directly, under
// the same mutex.
constexpr std::string_view kImagesIgnored = "[图片已忽略：当前模型不支持图片]";

// Empty text counts as blank. The unsigned char parameter matters: std::isspace is undefined for
// negative values, which UTF-8 bytes can give as plain char.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

void push_pending_text(Messages& run_messages, std::string& pending) {
    // The buffer is emptied even when its text is blank and dropped.
    std::string text = std::exchange(pending, {});
    if (blank(text)) return;
    run_messages.emplace_back(kc::AssistantMessage{std::nullopt, {kc::AssistantContent::text(std::move(text))}});
}

void push_tool_call(Messages& run_messages, const kc::ToolCall& call) {
    if (!run_messages.empty()) {
        // Consecutive calls share one assistant message: calls A and B give one message with two
        // entries. A last message holding anything but calls is left alone, and the call starts a
        // new one.
        if (auto* a = std::get_if<kc::AssistantMessage>(&run_messages.back());
            a && !a->content.empty() && std::all_of(a->content.begin(), a->content.end(), [](const auto& c) {
                return std::holds_alternative<kc::ToolCall>(c);
            })) {
            a->content.emplace_back(call);
            return;
        }
    }
    run_messages.emplace_back(kc::AssistantMessage{std::nullopt, {kc::AssistantContent(call)}});
}

Messages merge_run_messages(Messages history, Messages run_messages, const Messages& addon) {
    history.insert(history.end(), std::make_move_iterator(run_messages.begin()),
                   std::make_move_iterator(run_messages.end()));
    // Addon messages go before the repair, so it works on the list that is actually kept.
    std::erase_if(history, [&](const kc::Message& m) { return std::find(addon.begin(), addon.end(), m) != addon.end(); });
    return sanitize_tool_history(std::move(history));
}

void AiStreamRunner::keep_run_messages(const AiRunContext& ctx, Messages base, const Messages& run_messages) const {
    Messages merged = merge_run_messages(std::move(base), run_messages, ctx.addon_messages);
    const std::size_t n = merged.size();
    {
        std::lock_guard lk(ctx.history->mu);
        ctx.history->messages = std::move(merged);
    }
    spdlog::warn("[ai] 流出错，已回写记忆 run_id={} memory_msgs={}", ctx.run_id, n);
}

void AiStreamRunner::note_generated_images(const AiRunContext& ctx, const std::vector<GeneratedImage>& images) const {
    // Returning early avoids storing a heading with no paths under it.
    if (images.empty()) return;
    std::string text = "[Generated Images]\n上一轮模型生成的图片已保存为本地文件，用户已在界面看到，需要引用时直接给路径：";
    for (const auto& img : images) text += "\n- " + img.path;
    std::lock_guard lk(ctx.history->mu);
    ctx.history->messages.push_back(kc::Message::user(text));
}

std::size_t AiStreamRunner::drop_memory_images(AiRunContext& ctx) const {
    // The count covers the prompt's images as well as those in the history.
    std::size_t n = ctx.drop_prompt_images();
    std::lock_guard lk(ctx.history->mu);
    for (auto& m : ctx.history->messages) {
        auto* u = std::get_if<kc::UserMessage>(&m);
        if (!u) continue;
        const std::size_t dropped =
            std::erase_if(u->content, [](const kc::UserContent& c) { return std::holds_alternative<kc::Image>(c); });
        n += dropped;
        // A message that held only images gets a placeholder instead of staying empty; one with
        // text keeps its text. The assignment replaces what u points into, so u must not be used
        // after it.
        if (dropped > 0 && u->content.empty()) m = kc::Message::user(kImagesIgnored);
    }
    return n;
}

}  // namespace velmora
