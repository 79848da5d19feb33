// "sftp_file_read": text files of registered devices read over SFTP as
// numbered line windows, one file or a batch of up to 8 read in turn, one
// section per file; a file that cannot be read gives an error section and
// the others are still read.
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
class ToolManager;

struct SftpFileReadSpec {
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string path;
    std::optional<std::string> device_id;
};

struct ToolSftpFileReadArgs {
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> path;
    std::optional<std::string> device_id;
    std::optional<std::vector<SftpFileReadSpec>> files;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run; unused
};

class ToolSftpFileRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "sftp_file_read";
    static constexpr std::int16_t kId = 19;
    static constexpr std::size_t kMaxFiles = 8;
    static constexpr std::uint64_t kMaxWindow = 1000;
    using Args = ToolSftpFileReadArgs;

    struct Target {
        std::optional<std::int64_t> offset;
        std::optional<std::uint64_t> limit;
        std::string path;  // as passed
        std::string label;  // "{device}:{trimmed path}"
        std::string device_id;
    };

    ToolSftpFileRead(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AgentRemoteClientPool> pool)
        : manager_(std::move(manager)), pool_(std::move(pool)) {}

    std::string_view name() const override { return "ToolSftpFileRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Throw AiToolError (execution).
    static std::vector<Target> resolve_targets(const Args& args);
    boost::asio::awaitable<std::string> read_one(Target target, std::string req_id) const;
    // Lines from `offset` (1-based; negative counts from the end), at most
    // `limit` (and 1000) of them, with a note when lines remain after them.
    static std::string slice_content(std::string_view text, std::optional<std::int64_t> offset,
                                     std::optional<std::uint64_t> limit);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AgentRemoteClientPool> pool_;
};

}  // namespace velmora
