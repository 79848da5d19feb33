// "shell_exec": runs one command or a batch of up to 20 on the machine the
// application runs on, one after the other, each a pipe process watched by a
// supervise model that decides, round after round, to wait, kill it or let it
// run on asynchronously.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/hook/run_hooks.hpp"
#include "ai/tools/shell/wake_regex.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/model/shell/context_shell.hpp"
#include "platform/module/shell/client_shell.hpp"

namespace velmora {

class ChatSessionCacheEntry;
class ChatSessionCacheManager;
class ConfigService;
class FlowShellSupervise;
class LocalShellRegistry;
class LocalShellTty;
class ShellDaemonPush;
class ToolCallChunkPush;
class ToolConflictManager;
class ToolManager;
class ToolSupervisePush;
class WakeBus;
struct ShellProcessEntry;
struct WakeSource;

struct ShellCommandSpec {
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> wake_pattern;
    bool resident = false;
};

struct ToolLocalShellArgs {
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> wake_pattern;
    std::optional<std::vector<ShellCommandSpec>> commands;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
    bool tty = false;
    bool resident = false;
};

// What every step of one call shares.
struct StepContext {
    std::string call_id;
    std::string shell_id;
    ShellDescr shell;
    RunContextRef run;
    std::shared_ptr<ChatSessionCacheEntry> session;
    CancellationToken call_token;
    CancellationToken run_token;
    std::int16_t cpu_percent = 80;

    const std::string& chat_id() const;
    Shared<ConfigShell> shell_context(const ShellCommandSpec& spec) const;
};

// The waits of the supervision loop.
struct SuperviseTiming {
    std::chrono::milliseconds first_wait{2000};
    std::chrono::milliseconds retry_wait{10000};
    std::chrono::milliseconds detach_after{30 * 60 * 1000};
    std::chrono::milliseconds max_wait{300 * 1000};
    // How often a background process's new lines are tested against its wake pattern.
    std::chrono::milliseconds watch_poll{500};
    // A Wait decision's seconds as the step waits them: 0 counts as 1, at most `max_wait`.
    std::chrono::milliseconds wait_of(std::uint64_t seconds) const;
};

class ToolLocalShell : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_exec";
    static constexpr std::int16_t kId = 6;
    static constexpr std::size_t kMaxCommands = 20;
    static constexpr std::size_t kLabelChars = 60;
    static constexpr std::uint64_t kBudget = 10000;
    static constexpr std::size_t kFailureRounds = 3;
    using Args = ToolLocalShellArgs;

    struct Parts {
        std::shared_ptr<WakeBus> wake;
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<const ConfigService> config;
        std::shared_ptr<const ShellDaemonPush> daemon;
        std::shared_ptr<const ToolCallDonePush> done;
        std::shared_ptr<const ToolSupervisePush> supervise_push;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<LocalShellRegistry> registry;
        std::shared_ptr<const FlowShellSupervise> supervise;
        std::shared_ptr<const ToolConflictManager> conflicts;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
        std::shared_ptr<const LocalShellTty> tty;
    };

    explicit ToolLocalShell(Parts parts);
    std::string_view name() const override { return "ToolLocalShell"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    // The chat's transient processes end with the run.
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The commands to run, or the first failure's text.
    static std::variant<std::vector<ShellCommandSpec>, std::string> resolve_commands(const Args& args);
    static std::variant<ShellCommandSpec, std::string> normalize_command(const ShellCommandSpec& spec, const Args& top);
    // What the approval gate is shown: the batch as its normalised items.
    static nlohmann::json confirm_args(const Args& args, const std::vector<ShellCommandSpec>& resolved);

    // The steps of a call; leaves the items in `ctx` and pushes the call's completion.
    boost::asio::awaitable<std::string> run_batch(const StepContext& step, const std::vector<ShellCommandSpec>& commands,
                                                  kiln_agent::ToolContext& ctx) const;
    struct StepResult {
        std::string text;
        bool stop = false;
    };
    // Throws Error when the step cannot start or its process's end cannot be read.
    boost::asio::awaitable<StepResult> run_step(const StepContext& step, const ShellCommandSpec& command,
                                                std::uint64_t& round) const;

    // The command in an interactive terminal: the rendered screen and how to
    // go on with it. Throws Error when the terminal cannot start.
    boost::asio::awaitable<std::string> run_tty(const StepContext& step, const ShellCommandSpec& command) const;

    // The first line with text, trimmed; empty when there is none.
    static std::string first_line(std::string_view text);
    static std::string step_banner(const ShellCommandSpec& spec, std::size_t i, std::size_t n);
    // The entry's output (after a note of what was dropped), a line feed and
    // the status; the status alone without output.
    std::string finish_result(const ShellProcessEntry& entry, std::string_view status, bool remove) const;
    static std::string with_output(const ShellProcessEntry& entry, std::string_view status);
    // What a mounted process that ended leaves: its output and "进程已结束 …".
    static std::string finish_text(const ShellProcessEntry& entry);

    // Mounts the process in the background: resident, listed in the chat's
    // panel and watched until it ends; with a pattern also a wake source of
    // the chat. Gives the step's result.
    std::string finish_resident(const ShellProcessEntry& entry, const ChatSessionCacheEntry& session,
                                const std::optional<WakeRegex>& pattern, std::string_view reason) const;
    // The detached task that follows a mounted process to its end.
    void spawn_daemon_watcher(ShellProcessEntry entry, std::optional<WakeSource> source,
                              std::optional<WakeRegex> pattern, std::uint64_t cursor) const;

    void set_timing(SuperviseTiming timing);
    SuperviseTiming timing() const;

private:
    struct State;
    boost::asio::awaitable<StepResult> supervise(const StepContext& step, const ShellCommandSpec& command,
                                                 const ShellProcessEntry& entry, std::uint64_t& round) const;
    StepResult finish_step_exit(const ShellProcessEntry& entry, ShellExit exit) const;
    StepResult finish_detached(const StepContext& step, const ShellCommandSpec& command, const ShellProcessEntry& entry,
                               std::string_view reason) const;

    Parts p_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
