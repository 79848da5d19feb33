// "search_replace": exact edits of local files, one or a batch of up to 20
// across files. Every edit is planned in memory first (any failure writes
// nothing), the batch passes the approval gate once, then each file is
// written once, atomically, under its path lock, and recorded as a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;
class ToolConflictManager;
class AiFileChangeService;
class ChatSessionCacheManager;

struct FileEditSpec {
    std::string path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
    std::optional<std::uint64_t> start_line;
};

struct ToolSearchReplaceArgs {
    bool replace_all = false;
    std::optional<std::string> root;
    std::optional<std::string> path;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    std::optional<std::vector<FileEditSpec>> edits;
    std::optional<std::string> internal_call_id;
};

struct FilePlan {
    std::string display;
    std::filesystem::path path;
    std::optional<std::string> before;
    std::string content;
    std::uint64_t replacements = 0;
    bool created = false;
};

class ToolSearchReplace : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "search_replace";
    static constexpr std::int16_t kId = 17;
    static constexpr std::size_t kMaxEdits = 20;
    static constexpr std::uint64_t kMaxBytes = 2097152;
    static constexpr std::uint64_t kMaxResult = 67108864;
    using Args = ToolSearchReplaceArgs;

    ToolSearchReplace(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolConflictManager> gate,
                      std::shared_ptr<const AiFileChangeService> changes,
                      std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)),
          gate_(std::move(gate)),
          changes_(std::move(changes)),
          sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolSearchReplace"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // All throw AiToolError (execution).
    static std::vector<FileEditSpec> resolve_edits(const Args& args);
    static std::filesystem::path resolve_path(const std::optional<std::string>& root, std::string_view path);
    static boost::asio::awaitable<std::optional<std::string>> read_existing(std::filesystem::path path);
    static boost::asio::awaitable<std::vector<FilePlan>> plan_edits(std::optional<std::string> root,
                                                                    std::vector<FileEditSpec>& edits);
    // Writes the plan's file under its path lock; the outcome line.
    boost::asio::awaitable<std::string> commit(const FilePlan& plan) const;
    // Through ".{name}.{pid}.velmix-tmp" beside the file and a rename, in
    // its folder judged by descriptor (missing folders made); the mode bits
    // of `mode` when given.
    static void write_atomic(const std::filesystem::path& path, std::string_view content,
                             std::optional<std::uint32_t> mode);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const AiFileChangeService> changes_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
