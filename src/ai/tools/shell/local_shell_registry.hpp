// The local processes that the assistant's command tool started, per chat and
// process id: how later calls of the chat find them again, what the chat's
// background panel lists, and what ties a process to its run, its chat and
// the application's life.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/role_output.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "base/base_app.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "platform/module/shell/client_shell.hpp"

namespace velmora {

// The interactive terminal a process runs in (none for pipe commands).
class ShellTerminalHandle;

// When the output last grew; none until it first did.
struct LastOutputTime {
    mutable std::mutex mu;
    std::optional<std::int64_t> ms;
    std::optional<std::int64_t> get() const {
        std::lock_guard lock(mu);
        return ms;
    }
    void set(std::int64_t value) {
        std::lock_guard lock(mu);
        ms = value;
    }
};

// One local process. Copies share the handle, the flags, the output and the
// terminal, so a copy handed to a tool sees the process live.
struct ShellProcessEntry final : ShellProcessView {
    // The newest output an entry keeps.
    static constexpr std::size_t kOutputCap = 8u << 20;

    std::string chat_id;
    std::string call_id;
    std::string command;
    std::string shell_id;
    std::string process_id;
    std::optional<std::string> cwd;
    ShellProcess process;
    std::shared_ptr<std::atomic<bool>> resident = std::make_shared<std::atomic<bool>>(false);
    SharedOutput output_buf = std::make_shared<OutputBuffer>(kOutputCap);
    std::shared_ptr<LastOutputTime> last_output_ms = std::make_shared<LastOutputTime>();
    std::int64_t started_ms = 0;
    std::shared_ptr<ShellTerminalHandle> tty;

    explicit ShellProcessEntry(ShellProcess p) : process(std::move(p)) {}

    bool is_resident() const { return resident->load(); }
    bool running() const { return !process.exit_status().has_value(); }
    // "running", "exited=N", "killed(exit=N)", "signal" or "killed".
    std::string state_text() const;
    std::string summary_text() const override;
    // The kept output (its newest bytes when it outgrew the cap).
    std::string output() const override;
    // The last `n` characters of the kept output.
    std::string output_tail(std::size_t n) const;
    RespAgentShellDaemonRow to_daemon_row() const;
    // "-" without a pid.
    std::string pid_text() const;
};

class LocalShellRegistry : public BaseApp {
public:
    static constexpr std::int16_t kRunningStatus = 1;

    LocalShellRegistry();
    std::string_view name() const override { return "LocalShellRegistry"; }
    // Kills every running process and waits for them, at most `exit_wait`.
    boost::asio::awaitable<void> on_exit() override;

    // Replaces an entry of the same chat and process id without killing it.
    void insert(ShellProcessEntry entry);
    std::optional<ShellProcessEntry> get(const std::string& chat_id, const std::string& process_id) const;
    // By start time; equal times keep their insertion order.
    std::vector<ShellProcessEntry> list(const std::string& chat_id) const;
    // Drops the entry without killing its process.
    void remove(const std::string& chat_id, const std::string& process_id);
    // Every process of the chat killed and forgotten (a deleted chat).
    void release(const std::string& chat_id);
    // The chat's non-resident processes killed and forgotten (a run stopped).
    void release_transient(const std::string& chat_id);
    // The running status while a process the call started still runs.
    std::optional<std::int16_t> event_status_by_call_id(const std::string& chat_id, const std::string& call_id) const;

    // The bound of the exit wait (the application's own exit bound is 2 s).
    std::chrono::milliseconds exit_wait{1800};

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
