#include "platform/module/shell/exec_command.hpp"

#include <unistd.h>

#include <map>

#include "core/error.hpp"
#include "sandbox/sandbox_env.hpp"
#include "platform/module/shell/shell_discover.hpp"

extern char** environ;

namespace velmora {

std::vector<std::string> ExecCommand::environment() const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view whole(entry);
        if (inherit == Inherit::Assistant && !sandbox_env::inherited(whole.substr(0, eq), whole.substr(eq + 1))) continue;
        vars.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : env) vars.insert_or_assign(name, value);
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

void init_command(const ConfigShell& config, ExecCommand& cmd) {
    for (auto& pair : merge_env(config.shell_descr.env, config.extra_env)) cmd.env.push_back(std::move(pair));
    if (config.work_dir) cmd.work_dir = config.work_dir;
}

ExecCommand one_command(const ConfigShell& config, const std::string& command, const char* no_exe) {
    const auto& descr = config.shell_descr;
    if (!descr.exe) throw Error(no_exe);
    ExecCommand cmd;
    cmd.program = *descr.exe;
    cmd.args = native_shell_platform()->build_exec_args(descr, command);
    init_command(config, cmd);
    return cmd;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace velmora
