// Discovery of the machine's shells, the cached catalogue, the arguments of a
// one-command run and the CPU limit of pipe-shell commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/model/shell/context_shell.hpp"

namespace velmora {

class ShellDiscover {
public:
    virtual ~ShellDiscover() = default;
    // A fresh discovery, in discovery order; never fails.
    virtual std::vector<ShellDescr> discover() const = 0;
    // Whether a fresh discovery finds any shell.
    virtual bool any() const { return !discover().empty(); }
    // The arguments that make the shell run `command` once and exit.
    virtual std::vector<std::string> build_exec_args(const ShellDescr& descr, const std::string& command) const;
    // The catalogue of the process: discovered once, on first use.
    std::vector<ShellDescr> discover_cached() const;
    // The first catalogue entry with exactly this id.
    std::optional<ShellDescr> find_by_shell_id(const std::string& shell_id) const;
};

// Linux: $SHELL, then /etc/shells, then fish from PATH.
class ShellDiscoverLinux final : public ShellDiscover {
public:
    explicit ShellDiscoverLinux(std::filesystem::path etc_shells = "/etc/shells");
    std::vector<ShellDescr> discover() const override;
    // The same sources, looked at only up to the first shell found.
    bool any() const override;

    static std::optional<std::filesystem::path> user_default_shell();
    static std::vector<std::filesystem::path> read_etc_shells(const std::filesystem::path& file);
    static ShellDescr shell_descriptor(const std::filesystem::path& path);
    static std::string resolve_shell_description(const std::string& name);

private:
    std::filesystem::path etc_shells_;
};

// The platform's discovery (a new shared instance each call).
std::shared_ptr<ShellDiscover> native_shell_platform();

// The nice value of a CPU share (1..99); nothing outside that range.
std::optional<int> nice_for_cpu_percent(std::int16_t percent);
// Lowers the priority of the process group led by `pid`; nothing for a
// percent outside 1..99. Throws Error.
void limit_cpu_rate(std::optional<pid_t> pid, std::int16_t percent);

}  // namespace velmora
