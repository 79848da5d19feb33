// The summary of folded history travels as one synthetic user message in
// front of the history; it is built here, measured, and recognised together
// with the other injected messages so that none of them is stored as memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::synthetic {

// Opens the summary message and identifies it (342 bytes).
inline constexpr std::string_view kSummaryHeader =
    "[Context Summary]\n"
    "以下是本次任务早前经过的折叠摘要，对应原文已移出上下文。需要更早的原文用 chat_history(scope=search) "
    "检索；「操作约定」里的脚本或命令若与你的记忆冲突，一律以约定为准，拿不准就用 select_all_skill "
    "按技能名回查正文，禁止改用通用做法。\n\n";

kiln_core::Message summary_message(std::string_view summary);
// The summary message in front of the list; the list itself for no summary.
std::vector<kiln_core::Message> with_summary(std::string_view summary, std::vector<kiln_core::Message> messages);
// Tokens of the summary message; 0 for no summary.
std::uint64_t summary_tokens(std::string_view summary);

// A goal message, a summary message or the trim note, judged as bytes by
// the first text part of at least 15 bytes that matches.
bool is_synthetic(const kiln_core::Message& m);

}  // namespace velmora::synthetic
