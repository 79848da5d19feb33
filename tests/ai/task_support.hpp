// Shared by the background task tests: an entry that no owner runs.
#pragma once

#include <memory>
#include <string>

#include "ai/task/task_registry.hpp"

namespace velmora::test {

inline TaskEntryRef make_entry(std::string chat, std::string task, std::string call = "c", std::string req = "r",
                               std::string description = "look around",
                               TaskEntryKind kind = TaskEntryKind::Subagent) {
    return std::make_shared<TaskEntry>(kind, std::move(req), std::move(chat), std::move(task), std::move(call),
                                       std::move(description), CancellationToken{});
}

}  // namespace velmora::test
