// A command line for a local shell: program, arguments, environment and
// working directory, and the argument vectors a process start needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env_util.hpp"
#include "core/model/shell/context_shell.hpp"

namespace velmora {

struct ExecCommand {
    std::string program;
    std::vector<std::string> args;
    // Set on top of the inherited environment.
    std::vector<EnvPair> env;
    std::optional<std::string> work_dir;
    // What of the program's environment is inherited: all of it, or what a
    // process the assistant starts is handed (sandbox_env.hpp).
    enum class Inherit : std::uint8_t { All, Assistant } inherit = Inherit::All;

    // "NAME=value" entries: the process's environment as `inherit` says
    // with `env` applied.
    std::vector<std::string> environment() const;
};

// The descriptor's env merged with extra_env (extra wins), and the working
// directory when set.
void init_command(const ConfigShell& config, ExecCommand& cmd);

// The configured shell running `command` once; `no_exe` is the error text
// when the descriptor names no executable.
ExecCommand one_command(const ConfigShell& config, const std::string& command, const char* no_exe);

// NUL-terminated pointer arrays over strings that outlive them.
std::vector<char*> c_strings(std::vector<std::string>& items);

}  // namespace velmora
