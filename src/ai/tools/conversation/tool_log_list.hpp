// "select_all_log": the application's own daily log files. Without a file it
// lists them, newest first; with one of their names it reads that file on the
// blocking pool and pages its matching lines, newest first, with the log tags
// found in the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;

struct ToolLogListArgs {
    std::optional<std::string> file;
    std::optional<std::string> keyword;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> topn;
};

// One page of names or lines; its JSON keys keep this order.
struct ToolLogListOut {
    std::vector<std::string> prefixes;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    std::vector<std::string> rows;
    std::uint64_t page_size = 0;
    std::uint64_t page_number = 0;

    std::string to_json() const;
};

class ToolLogList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "select_all_log";
    static constexpr std::int16_t kId = 80;
    static constexpr std::uint64_t kMaxPage = 100;
    using Args = ToolLogListArgs;

    explicit ToolLogList(std::shared_ptr<ToolManager> manager) : manager_(std::move(manager)) {}

    std::string_view name() const override { return "ToolLogList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // "logs" under the data directory.
    static std::filesystem::path log_dir();
    // Daily file names, newest first; none when the folder does not exist.
    static std::vector<std::string> list_names();
    static std::filesystem::path resolve_file(std::string_view name);
    // The line's first log tag such as "[ai]", after the logger's own fields.
    static std::optional<std::string> extract_prefix(std::string_view line);
    // Every lower-cased word occurs in the text ("[ai]" also as "ai").
    static bool line_matches(std::string_view text, const std::vector<std::string>& words);
    // Matching lines newest first, paged, and the tags of every line.
    static ToolLogListOut read_file(const std::filesystem::path& path, const std::vector<std::string>& words,
                                    std::uint64_t offset, std::uint64_t page_size);
    static ToolLogListOut page_rows(std::vector<std::string> rows, std::uint64_t offset, std::uint64_t page_size);

private:
    std::shared_ptr<ToolManager> manager_;
};

}  // namespace velmora
