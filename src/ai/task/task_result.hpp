// A task's outcome as the chat and the model see it: the tool-call-done event
// of the call that started it, the last trace lines of a failed run, and the
// text a call returns when its task went on in the background.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ai/task/task_registry.hpp"

namespace velmora {

class AgentService;
class AiRunContext;

namespace task_result {

// The entry's state as a done event of its call, under the call's card.
void push_result(const AgentService& agents, const AiRunContext& run, std::optional<std::string> parent_item_id,
                 const TaskEntry& entry);
// "[last {n} trace lines before termination]\n…", or "(no progress was produced)".
std::string partial_text(const TaskEntry& entry, std::size_t n);
// "[task] 子任务已转后台继续跑, …" with the summary and the tools that reach it.
std::string detached_text(const TaskEntry& entry);

}  // namespace task_result
}  // namespace velmora
