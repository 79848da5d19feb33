// "loop_start" turns a call of another tool into a loop monitor of the chat:
// checked, approved, called once at once (its text goes back to the model),
// then registered as a wake source and left to its task. "loop_stop" stops a
// running loop of the same chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/tools/shell/wake_regex.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/json/value.hpp"

namespace velmora {

class ChatSessionCacheManager;
class McpToolSource;
class ShellDaemonPush;
class ToolConflictManager;
class ToolManager;
class WakeBus;

struct ToolLoopStartArgs {
    std::string tool;
    std::string title;
    std::optional<json::Value> args;
    std::string wake_pattern;
    std::uint64_t interval_seconds = 0;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

struct ToolLoopStopArgs {
    std::string loop_id;
    std::string reason;
    std::optional<std::string> internal_call_id;
};

class ToolLoopStart : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "loop_start";
    static constexpr std::int16_t kId = 69;
    static constexpr std::uint64_t kMinInterval = 5;
    static constexpr std::uint64_t kBudget = 10000;
    using Args = ToolLoopStartArgs;
    using McpLookup = std::function<std::shared_ptr<const McpToolSource>()>;

    struct Parts {
        std::shared_ptr<WakeBus> wake;
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<const ShellDaemonPush> daemon;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
        std::shared_ptr<const ToolConflictManager> conflicts;
        McpLookup mcp;
        // What one second of "interval_seconds" lasts.
        std::chrono::milliseconds second{1000};
    };
    explicit ToolLoopStart(Parts parts) : p_(std::move(parts)) {}

    std::string_view name() const override { return "ToolLoopStart"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    bool long_running() const override { return true; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The compiled pattern, or the first failed check's text.
    static std::variant<WakeRegex, std::string> validate(const Args& args);
    // The target by its exact name: a built-in tool of the request serving
    // the main agent first, then an MCP tool; throws the failure's text.
    kiln_agent::DynamicTool resolve_tool(const std::string& req_id, const std::string& tool) const;

private:
    Parts p_;
};

class ToolLoopStop : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "loop_stop";
    static constexpr std::int16_t kId = 70;
    using Args = ToolLoopStopArgs;

    ToolLoopStop(std::shared_ptr<WakeBus> wake, std::shared_ptr<ToolManager> manager,
                 std::shared_ptr<const ShellDaemonPush> daemon, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : wake_(std::move(wake)), manager_(std::move(manager)), daemon_(std::move(daemon)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolLoopStop"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<WakeBus> wake_;
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ShellDaemonPush> daemon_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
