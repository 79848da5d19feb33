// Commands run in an interactive terminal: a PTY the chat view shows as a
// terminal tab and the user can type into, filed both as a session of the
// terminal hub (for the view) and as a process of the chat (for the process
// tools), bridged to a process handle so that killing and awaiting work as
// for pipe commands. What the model reads of it is rendered here: never the
// typed text, only the screen the view reports.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "core/model/shell/context_shell.hpp"
#include "platform/module/shell/shell_session_hub.hpp"

namespace velmora {

class LocalShellRegistry;
class ShellDaemonPush;
struct ShellProcessEntry;

// The terminal of a process that runs in one.
class ShellTerminalHandle {
public:
    explicit ShellTerminalHandle(std::shared_ptr<ShellSessionRecord> record) : record(std::move(record)) {}
    std::shared_ptr<ShellSessionRecord> record;
};

struct TtyTiming {
    std::chrono::milliseconds view_wait{15000};
    std::chrono::milliseconds report_wait{8000};
};

// What a terminal is started with.
struct TtySpawn {
    Shared<ConfigShell> shell;
    std::string chat_id;
    std::string call_id;
    std::string command;
    std::string shell_id;
    std::optional<std::string> cwd;
};

class LocalShellTty : public BaseApp {
public:
    static constexpr std::uint16_t kRows = 40;
    static constexpr std::uint16_t kColumns = 120;
    // The assistant's own inputs in the record's log.
    static constexpr std::uint8_t kAssistantInput = 1;

    LocalShellTty(std::shared_ptr<const ShellDaemonPush> daemon, std::shared_ptr<ShellSessionHub> hub,
                  std::shared_ptr<LocalShellRegistry> registry);
    std::string_view name() const override { return "LocalShellTty"; }

    // Opens the terminal running the command and files it twice; throws Error
    // with the open's own text, and then nothing is filed.
    boost::asio::awaitable<ShellProcessEntry> spawn(TtySpawn spec) const;
    std::shared_ptr<ShellSessionRecord> session(std::string_view process_id) const;

    // Lets the output settle (at most `settle`, less when the process ends),
    // then asks the view for its screen; the newest stored screen when there
    // is no view, no answer or a token is cancelled.
    boost::asio::awaitable<std::optional<ShellScreenSnapshot>> capture(std::shared_ptr<ShellSessionRecord> record,
                                                                       std::chrono::milliseconds settle,
                                                                       std::vector<CancelToken> tokens) const;
    // The summary, what the user typed after `since_ms`, the screen, the exit.
    static std::string render(const ShellSessionRecord& record, const ShellProcessEntry& entry,
                              const std::optional<ShellScreenSnapshot>& snapshot, std::int64_t since_ms);
    // "{n} 个字符", or "{n} 个控制字符" for an input of control characters only.
    static std::string describe_input(std::string_view input);

    void set_timing(TtyTiming timing);
    TtyTiming timing() const;

private:
    void spawn_exit_watcher(ShellProcessEntry entry) const;

    struct State;
    std::shared_ptr<const ShellDaemonPush> daemon_;
    std::shared_ptr<ShellSessionHub> hub_;
    std::shared_ptr<LocalShellRegistry> registry_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
