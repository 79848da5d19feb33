// "shell_readonly": the audit agent runs one read-only local command without
// asking the user. The command must pass the read-only rules and then runs in
// the read-only sandbox through the configured local shell, for a bounded
// time; the model gets its combined output and exit text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ConfigService;
class ShellDiscover;
class ToolManager;

struct ToolShellReadonlyArgs {
    std::optional<std::string> title;
    std::optional<std::string> cwd;
    std::string command;
};

class ToolShellReadonly : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "shell_readonly";
    static constexpr std::int16_t kId = 56;
    static constexpr std::chrono::seconds kTimeLimit{60};
    // Output kept for the model; later bytes are read and dropped.
    static constexpr std::size_t kMaxOutput = 8u << 20;
    using Args = ToolShellReadonlyArgs;

    ToolShellReadonly(std::shared_ptr<const ConfigService> config, std::shared_ptr<ToolManager> manager,
                      std::shared_ptr<const ShellDiscover> shells = nullptr,
                      std::chrono::milliseconds limit = kTimeLimit);

    std::string_view name() const override { return "ToolShellReadonly"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;
    // The whole answer for the model; throws AiToolError.
    boost::asio::awaitable<std::string> run(const Args& args) const;

private:
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ShellDiscover> shells_;
    std::chrono::milliseconds limit_;
};

}  // namespace velmora
