// The model's hold on the local processes its command tool started in the
// current chat: "shell_process_list" lists them, "shell_process_log" reads
// one's output (and can wait for it to end), "shell_process_kill" ends one.
// The same three, without waiting and without done pushes, are the shell
// supervisor's tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/agent/role_output.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ChatSessionCacheManager;
class LocalShellRegistry;
class ToolCallChunkPush;
class ToolManager;
class WakeBus;
struct ShellProcessEntry;

struct ToolShellProcessListArgs {
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

struct ToolShellProcessLogArgs {
    std::string process_id;
    std::optional<std::uint64_t> since_seq;
    std::optional<std::uint64_t> tail_lines;
    std::optional<std::uint64_t> wait_seconds;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

struct ToolShellProcessKillArgs {
    std::string process_id;
    std::string reason;
};

// What the three tools share: the chat of the calling run and its entries.
class ShellProcessToolBase : public ToolBase {
public:
    ShellProcessToolBase(std::shared_ptr<ToolManager> manager, std::shared_ptr<const LocalShellRegistry> registry,
                         std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), registry_(std::move(registry)), sessions_(std::move(sessions)) {}

protected:
    // The chat of the run's request; throws "unknown req_id: {}".
    std::string chat_of(const AiRunContext& run) const;
    // Throws "process_id={} is not among this chat's local command processes".
    ShellProcessEntry entry_of(const std::string& chat_id, const std::string& process_id) const;
    static std::string publish(kiln_agent::ToolContext& ctx, std::string text);

    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const LocalShellRegistry> registry_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

class ToolShellProcessList : public ShellProcessToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_process_list";
    static constexpr std::int16_t kId = 30;
    using Args = ToolShellProcessListArgs;
    using ShellProcessToolBase::ShellProcessToolBase;

    std::string_view name() const override { return "ToolShellProcessList"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;
};

class ToolShellProcessLog : public ShellProcessToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_process_log";
    static constexpr std::int16_t kId = 31;
    static constexpr std::uint64_t kDefaultTail = 200;
    static constexpr std::size_t kMaxChars = 8000;
    static constexpr std::uint64_t kMaxWaitSeconds = 600;
    using Args = ToolShellProcessLogArgs;

    ToolShellProcessLog(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolCallChunkPush> chunks,
                        std::shared_ptr<const LocalShellRegistry> registry,
                        std::shared_ptr<const ChatSessionCacheManager> sessions, bool supervisor = false)
        : ShellProcessToolBase(std::move(manager), std::move(registry), std::move(sessions)),
          chunks_(std::move(chunks)), supervisor_(supervisor) {}

    std::string_view name() const override { return "ToolShellProcessLog"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;
    // The supervisor's form: no waiting, no done push.
    kiln_agent::DynamicTool as_gated_tool() const override;
    ToolShellProcessLog supervisor_copy() const;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The result: a fresh summary line, then the selected lines; throws
    // "since_seq={} is not a valid offset".
    static std::string render(const ShellProcessEntry& entry, std::optional<std::uint64_t> since_seq,
                              std::optional<std::uint64_t> tail_lines);

private:
    boost::asio::awaitable<void> wait_for_end(const AiRunContext& run, const ShellProcessEntry& entry,
                                              const std::string& call_id, std::uint64_t wait_seconds) const;

    std::shared_ptr<const ToolCallChunkPush> chunks_;
    bool supervisor_ = false;
};

class ToolShellProcessKill : public ShellProcessToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_process_kill";
    static constexpr std::int16_t kId = 32;
    using Args = ToolShellProcessKillArgs;

    ToolShellProcessKill(std::shared_ptr<WakeBus> wake, std::shared_ptr<ToolManager> manager,
                         std::shared_ptr<const LocalShellRegistry> registry,
                         std::shared_ptr<const ChatSessionCacheManager> sessions)
        : ShellProcessToolBase(std::move(manager), std::move(registry), std::move(sessions)), wake_(std::move(wake)) {}

    std::string_view name() const override { return "ToolShellProcessKill"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<WakeBus> wake_;
};

// The supervisor's tool set: list, the supervisor form of log, kill.
class ShellProcessToolSet final : public ShellProcessTools {
public:
    ShellProcessToolSet(std::shared_ptr<const ToolShellProcessList> list, std::shared_ptr<const ToolShellProcessLog> log,
                        std::shared_ptr<const ToolShellProcessKill> kill)
        : list_(std::move(list)), log_(std::move(log)), kill_(std::move(kill)) {}
    std::vector<kiln_agent::DynamicTool> build_tools() const override;

private:
    std::shared_ptr<const ToolShellProcessList> list_;
    std::shared_ptr<const ToolShellProcessLog> log_;
    std::shared_ptr<const ToolShellProcessKill> kill_;
};

}  // namespace velmora
