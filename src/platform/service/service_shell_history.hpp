// The most recent commands of a local shell, from its history file.
#pragma once

#include <string>
#include <vector>

namespace velmora {

class ShellHistoryService {
public:
    static constexpr std::size_t kLinesRead = 300;
    static constexpr std::size_t kCommandsKept = 100;

    // Oldest first; empty when the shell keeps no history file we know of,
    // when the file cannot be read, or when its folder variable is not set.
    std::vector<std::string> get_cmd_history(const std::string& shell_id) const;
};

}  // namespace velmora
