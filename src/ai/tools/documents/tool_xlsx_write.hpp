// "xlsx_write": a new .xlsx workbook on this machine from sheets of JSON rows,
// after the user's approval: typed cells, a bold grey frozen header, fitted
// widths, a thousands format on numbers and one optional red highlight rule
// per sheet. Built and saved on the blocking pool under the path's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/json/value.hpp"

struct lxw_workbook;

namespace velmora {

class ToolManager;
class ToolConflictManager;

struct ToolXlsxWriteHighlight {
    std::uint64_t column = 0;
    std::string op;
    double value = 0;
};

struct ToolXlsxWriteSheet {
    std::string name;
    std::vector<std::vector<json::Value>> rows;
    std::optional<ToolXlsxWriteHighlight> highlight;
};

struct ToolXlsxWriteArgs {
    std::string path;
    std::vector<ToolXlsxWriteSheet> sheets;
    std::optional<std::string> internal_call_id;
};

// A built workbook not yet saved; dropping it writes nothing.
class BuiltWorkbook {
public:
    explicit BuiltWorkbook(lxw_workbook* wb) : wb_(wb) {}
    BuiltWorkbook(BuiltWorkbook&& o) noexcept : wb_(o.wb_) { o.wb_ = nullptr; }
    BuiltWorkbook& operator=(BuiltWorkbook&&) = delete;
    ~BuiltWorkbook();
    lxw_workbook* get() const { return wb_; }
    // Writes the file named at build time; empty text on success.
    std::string save();

private:
    lxw_workbook* wb_;
};

class ToolXlsxWrite : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "xlsx_write";
    static constexpr std::int16_t kId = 38;
    static constexpr std::size_t kMaxSheets = 32;
    static constexpr std::size_t kMaxRows = 100000;
    static constexpr std::size_t kMaxCols = 512;
    using Args = ToolXlsxWriteArgs;

    ToolXlsxWrite(std::shared_ptr<ToolManager> manager, std::shared_ptr<ToolConflictManager> gate)
        : manager_(std::move(manager)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolXlsxWrite"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static std::filesystem::path resolve_path(std::string_view path);
    // The workbook to be saved as `file`, or the error text; touches no file.
    static std::variant<BuiltWorkbook, std::string> build_workbook(const std::vector<ToolXlsxWriteSheet>& sheets,
                                                                   const std::filesystem::path& file);
    // Folders, build, then a save in a private folder moved onto the target
    // through its judged folder, so a failed save keeps the old file and a
    // link at the target is replaced, never written through. Empty text on success.
    static std::string save_workbook(const std::filesystem::path& target, const std::vector<ToolXlsxWriteSheet>& sheets);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<ToolConflictManager> gate_;
};

}  // namespace velmora
