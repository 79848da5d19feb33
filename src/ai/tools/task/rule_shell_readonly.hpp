// Whether a command line may run in the audit agent's read-only shell, by
// text rules alone: allowed programs, read-only subcommands, no writing, no
// nested shells. Nothing is executed and the file system is never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hook/subagent_hooks.hpp"

namespace velmora::shell_readonly {

// The quoting rules of the shell the command is written for: POSIX and fish
// escape with "\", fish substitutes with a bare "(", PowerShell does neither.
enum class ShellFamily { Posix, Fish, PowerShell };

// The family of a shell program, by its file name.
ShellFamily family_of(std::string_view exe);

// Lower-cased, without directory, leading "&(@", quotes or a ".exe" suffix.
std::string program_name(std::string_view token);

// True for exactly one argument that is -v or --version.
bool subcommand_allowed(const std::vector<std::string>& args);

// Nothing when the command may run, else the reason for the model.
std::optional<std::string> check_readonly(std::string_view command, ShellFamily family = ShellFamily::Posix);

}  // namespace velmora::shell_readonly
