// "script_run": runs one script on the machine the application runs on, in
// Deno, Node, Python or the in-process JavaScript engine, after approval;
// with `tools` the script may call the assistant's other tools back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/tools/install/script_runtime.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "base/sync.hpp"

namespace velmora {

class ChatFileStore;
class ChatSessionCacheManager;
class ToolBridge;
class ToolCallChunkPush;
class ToolConflictManager;
class ToolInstaller;
class ToolManager;

struct ToolScriptRunArgs {
    bool tools = false;
    std::optional<std::string> code;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::string>> deps;
    std::optional<std::string> script_path;
    std::optional<ScriptRuntime> runtime;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

// The runtimes found on this machine, shared by every copy of the tool.
struct ProbeCell {
    mutable std::shared_mutex mu;
    std::optional<RuntimeProbe> probe;
    // The installed deno as last looked at (steady clock; 0: not yet).
    std::atomic<bool> deno_seen{false};
    std::atomic<std::int64_t> deno_looked_at{0};

    RuntimeProbe copy() const;
    void store(RuntimeProbe probe);
};

class ToolScriptRun : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "script_run";
    static constexpr std::int16_t kId = 62;
    static constexpr std::uint64_t kBudget = 10000;
    static constexpr std::size_t kOutputCap = std::size_t(8) << 20;
    using Args = ToolScriptRunArgs;

    struct Parts {
        std::shared_ptr<const ToolBridge> bridge;
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<const ToolInstaller> installer;
        std::shared_ptr<const ChatFileStore> files;
        std::shared_ptr<const ToolCallDonePush> done;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const ToolConflictManager> conflicts;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    // How long a script may run (tests lower it).
    explicit ToolScriptRun(Parts parts, std::chrono::milliseconds limit = std::chrono::seconds(600));
    std::string_view name() const override { return "ToolScriptRun"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;
    // It names the runtimes found, which the probe and the installer change.
    bool description_varies() const override { return true; }
    std::string offered_description() const override { return description(); }

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static std::string compose_result(std::string_view output, std::string_view line,
                                      const std::filesystem::path& script_path);
    // The sentence naming the usable runtimes and the default.
    static std::string runtime_sentence(const RuntimeProbe& probe, bool managed_deno);
    const std::shared_ptr<ProbeCell>& probe_cell() const { return cell_; }

private:
    boost::asio::awaitable<RuntimeProbe> probe_now() const;
    // Whether the installed deno is there, looked at again once a second at most.
    bool managed_deno_seen() const;
    boost::asio::awaitable<std::string> run_child(const Args& args, ScriptRuntime runtime, const RunContextRef& run,
                                                  const std::string& call_id, const std::string& source,
                                                  const std::optional<std::filesystem::path>& stored,
                                                  const std::filesystem::path& script_dir, const ChunkCallback& sink,
                                                  const CancelToken& call_token, std::filesystem::path& script_path) const;

    Parts p_;
    std::shared_ptr<ProbeCell> cell_;
    std::chrono::milliseconds limit_;
};

}  // namespace velmora
