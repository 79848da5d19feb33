// "sftp_search_replace": exact edits of text files on registered devices,
// one or a batch of up to 20 across files and devices. Every edit is planned
// in memory first (each file read once; any failure writes nothing), the
// batch passes the approval gate once, then each file is written once, in
// place, under the path lock of "{device}:{path}", and recorded as a change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AgentRemoteClientPool;
class AiFileChangeService;
class ToolConflictManager;
class ToolManager;

struct SftpEditSpec {
    std::string path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
    std::optional<std::string> device_id;
    // Set by planning for the question: the line of the first match.
    std::optional<std::uint64_t> start_line;
};

struct ToolSftpSearchReplaceArgs {
    bool replace_all = false;
    std::optional<std::string> path;
    std::optional<std::string> device_id;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    std::optional<std::vector<SftpEditSpec>> edits;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolSftpSearchReplace : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "sftp_search_replace";
    static constexpr std::int16_t kId = 20;
    static constexpr std::size_t kMaxEdits = 20;
    using Args = ToolSftpSearchReplaceArgs;

    // One file of the batch, in the order its (device, path) first occurs.
    struct FilePlan {
        std::string path;
        std::string lock_key;  // "{device}:{path}"
        std::string text;      // as it will be written
        std::string device_id;
        std::optional<std::string> previous;  // none when the file did not exist
        std::uint64_t count = 0;
        bool created = false;
    };

    ToolSftpSearchReplace(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolConflictManager> gate,
                          std::shared_ptr<const AgentRemoteClientPool> pool,
                          std::shared_ptr<const AiFileChangeService> changes)
        : manager_(std::move(manager)), gate_(std::move(gate)), pool_(std::move(pool)), changes_(std::move(changes)) {}

    std::string_view name() const override { return "ToolSftpSearchReplace"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Throw AiToolError (execution).
    static std::vector<SftpEditSpec> resolve_edits(const Args& args);
    // Sets each edit's start line.
    boost::asio::awaitable<std::vector<FilePlan>> plan_edits(std::vector<SftpEditSpec>& edits,
                                                             std::string req_id) const;

private:
    boost::asio::awaitable<void> write_plan(const FilePlan& plan, const std::string& req_id) const;

    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const AgentRemoteClientPool> pool_;
    std::shared_ptr<const AiFileChangeService> changes_;
};

}  // namespace velmora
