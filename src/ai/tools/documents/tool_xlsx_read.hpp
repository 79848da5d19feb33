// "xlsx_read": a window of rows of one sheet of a local workbook as compact
// JSON. The whole workbook is kept as a Markdown full text in the
// derived-document store, made again only when the file's bytes change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/json/value.hpp"

namespace velmora {

class ToolManager;
class DerivedStore;
class ChatSessionCacheManager;

namespace sheet {
struct Cell;
}

struct ToolXlsxReadArgs {
    std::string path;
    std::optional<std::string> sheet;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<bool> refresh;
};

class ToolXlsxRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "xlsx_read";
    static constexpr std::int16_t kId = 37;
    static constexpr std::uint64_t kMaxBytes = 33554432;
    static constexpr std::uint64_t kWindow = 200;
    static constexpr std::uint64_t kMaxWindow = 2000;
    static constexpr std::uint64_t kFullTextRows = 20000;
    // A sheet's full text and a window stop at this many cells (rows times width).
    static constexpr std::uint64_t kMaxCells = 4000000;
    using Args = ToolXlsxReadArgs;

    ToolXlsxRead(std::shared_ptr<DerivedStore> store, std::shared_ptr<ChatSessionCacheManager> sessions,
                 std::shared_ptr<ToolManager> manager)
        : store_(std::move(store)), sessions_(std::move(sessions)), manager_(std::move(manager)) {}

    std::string_view name() const override { return "ToolXlsxRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static std::filesystem::path resolve_path(std::string_view path);
    static json::Value cell_to_json(const sheet::Cell& cell);
    static std::string cell_to_text(const sheet::Cell& cell);
    // The workbook's Markdown full text, read from `path` in the format the
    // extension of `named` tells; throws AiToolError with the reader's text.
    static std::string render_markdown(const std::filesystem::path& path, const std::filesystem::path& named);
    // The window's compact JSON; throws AiToolError.
    static std::string read_window(const std::filesystem::path& path, const std::filesystem::path& named,
                                   const std::optional<std::string>& sheet, std::uint64_t offset, std::uint64_t limit);

private:
    std::shared_ptr<DerivedStore> store_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
    std::shared_ptr<ToolManager> manager_;
};

}  // namespace velmora
