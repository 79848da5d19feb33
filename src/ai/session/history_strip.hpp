// What a history loses before it is stored as chat memory: the messages the
// memory layer injected (goal, context summary, trim note) and image parts.
#pragma once

#include <string_view>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora {

// The opening of the synthetic summary message, compared as bytes.
inline constexpr std::string_view kSummaryHeader =
    "[Context Summary]\n以下是本次任务早前经过的折叠摘要，对应原文已移出上下文。需要更早的原文用 chat_history(scope=search) "
    "检索；「操作约定」里的脚本或命令若与你的记忆冲突，一律以约定为准，拿不准就用 select_all_skill 按技能名回查正文，禁止改用通用做法。\n\n";
// The note left where old messages were trimmed from the context.
inline constexpr std::string_view kTrimNote =
    "[Hot Memory Trimmed]\n早前的对话已被移出热上下文以控制窗口，但完整历史仍可检索。重新探查文件或重做已完成的工作之前，先用 "
    "chat_history 回捞：找回早前已确认的事实用 scope=search 配关键字，回溯用户诉求用 scope=user，只看最近进展用 recent_ai / all。\n";
inline constexpr std::string_view kGoalPrefix = "[Current Goal]\n";

// Drops every user message one of whose text parts is a goal message, a
// summary message or the trim note (the first such part decides).
std::vector<kiln_core::Message> strip_synthetic(std::vector<kiln_core::Message> messages);
// Drops the image parts of user messages, and user messages left empty.
std::vector<kiln_core::Message> strip_images(std::vector<kiln_core::Message> messages);

}  // namespace velmora
