// "pdf_write": a PDF written on this machine from Markdown given inline or
// read from a file, after the user's approval; converted under the output
// path's lock and read back to check that text came out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/documents/document/output_check.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;
class ToolConflictManager;
class PandocConverter;

struct ToolPdfWriteArgs {
    std::string path;
    std::optional<std::string> source;
    std::optional<std::string> markdown;
    std::optional<std::string> internal_call_id;
};

class ToolPdfWrite : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "pdf_write";
    static constexpr std::int16_t kId = 60;
    using Args = ToolPdfWriteArgs;

    ToolPdfWrite(std::shared_ptr<ToolManager> manager, std::shared_ptr<const PandocConverter> converter,
                 std::shared_ptr<ToolConflictManager> gate)
        : manager_(std::move(manager)), converter_(std::move(converter)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolPdfWrite"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The check of the written file; none (logged) when it cannot be read.
    static boost::asio::awaitable<std::optional<DocCheck>> read_back(std::filesystem::path pdf,
                                                                    std::filesystem::path shown);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const PandocConverter> converter_;
    std::shared_ptr<ToolConflictManager> gate_;
};

}  // namespace velmora
