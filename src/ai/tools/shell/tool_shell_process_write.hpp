// "shell_process_write": types one line, a control key or Enter into the
// terminal of a command the chat ran with tty=true, then answers with the
// screen the chat view reports. Typing asks the approval gate; a refresh
// without input does not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/tools/shell/tool_shell_process.hpp"

namespace velmora {

class LocalShellTty;
class ToolConflictManager;

struct ToolShellProcessWriteArgs {
    std::string process_id;
    std::string chars;
    std::optional<bool> enter;
    std::optional<std::string> ctrl;
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run

    // The bytes to type; none for a refresh; the error text for a bad `ctrl`.
    struct Nothing {};
    struct Bad {
        std::string text;
    };
    std::variant<std::string, Nothing, Bad> terminal_input() const;
    // What the approval question names: "Ctrl+C", "Enter" or the text.
    std::string describe() const;
};

class ToolShellProcessWrite : public ShellProcessToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_process_write";
    static constexpr std::int16_t kId = 63;
    static constexpr std::uint64_t kDefaultWaitMs = 1500;
    static constexpr std::uint64_t kMaxWaitMs = 30000;
    using Args = ToolShellProcessWriteArgs;

    ToolShellProcessWrite(std::shared_ptr<ToolManager> manager, std::shared_ptr<const LocalShellTty> tty,
                          std::shared_ptr<const ToolConflictManager> conflicts,
                          std::shared_ptr<const LocalShellRegistry> registry,
                          std::shared_ptr<const ChatSessionCacheManager> sessions)
        : ShellProcessToolBase(std::move(manager), std::move(registry), std::move(sessions)),
          tty_(std::move(tty)),
          conflicts_(std::move(conflicts)) {}

    std::string_view name() const override { return "ToolShellProcessWrite"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    bool long_running() const override { return true; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<const LocalShellTty> tty_;
    std::shared_ptr<const ToolConflictManager> conflicts_;
};

}  // namespace velmora
