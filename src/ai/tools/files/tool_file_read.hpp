// "file_read": numbered windows of local text files, one item per file, a
// single file or a batch of up to 20 read at once. Files of at most 300
// lines come back whole; a window never ends inside an open "@[" token.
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

struct FileReadSpec {
    std::string path;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
};

struct ToolFileReadArgs {
    std::optional<std::string> root;
    std::optional<std::string> path;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::vector<FileReadSpec>> files;
};

struct ReadSlice {
    std::string text;
    std::uint64_t start_line = 1;
    std::uint64_t line_count = 0;
    std::uint64_t total_lines = 0;
};

class ToolFileRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "file_read";
    static constexpr std::int16_t kId = 16;
    static constexpr std::size_t kMaxFiles = 20;
    static constexpr std::uint64_t kMaxBytes = 2097152;
    static constexpr std::uint64_t kWholeLines = 300;
    static constexpr std::uint64_t kMaxWindow = 1000;
    static constexpr std::uint64_t kBatchWindow = 400;
    static constexpr std::uint64_t kTail = 80;
    using Args = ToolFileReadArgs;

    explicit ToolFileRead(std::shared_ptr<ToolManager> manager) : manager_(std::move(manager)) {}

    std::string_view name() const override { return "ToolFileRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Throw AiToolError (execution) with the entry's message.
    static std::filesystem::path resolve_path_under(const std::optional<std::string>& root, std::string_view path);
    static boost::asio::awaitable<ReadSlice> read_slice(FileReadSpec entry, std::optional<std::string> root,
                                                        std::uint64_t window);
    // The window of `content` (already valid UTF-8) as the read would choose it.
    static ReadSlice slice_content(std::string_view content, std::optional<std::int64_t> offset,
                                   std::optional<std::uint64_t> limit, std::uint64_t window);
    // Numbered "N→text" lines [first, end); `skipped` lines came before lines[0] in the file.
    static std::string format_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end,
                                    std::size_t skipped = 0);
    static WrapItem wrap_item(std::string_view path, const ReadSlice& slice);

private:
    std::shared_ptr<ToolManager> manager_;
};

namespace local_file {

// `path` trimmed, absolute as it is or joined to an absolute `root`; a
// relative path without a root fails with `no_root` and the path. Throws
// AiToolError (execution).
std::filesystem::path resolve_under(const std::optional<std::string>& root, std::string_view path,
                                    std::string_view no_root);
// At most `max` + 1 bytes of the file, or the system error's text; the path
// guard's refusal when the opened file is the key store or the database.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t max, std::string& error);

}  // namespace local_file

}  // namespace velmora
