// The state the command tool's copies share.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ai/tools/shell/tool_local_shell.hpp"

namespace velmora {

struct ToolLocalShell::State {
    mutable std::mutex mu;
    SuperviseTiming timing;
    // The chat of every request that started a process, for the run's stop.
    std::map<std::string, std::string> chats;
};

}  // namespace velmora
