// "pdf_read": the text layer of local PDF files, one file or a batch of up
// to 8 read in turn. The first 600 pages are extracted once per content and
// kept in the derived-document store; each call returns a window of pages
// behind the store's header.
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
class DerivedStore;
class ChatSessionCacheManager;
class VisionTranscriber;

struct PdfReadSpec {
    std::string path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

struct ToolPdfReadArgs {
    std::optional<std::string> path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<bool> refresh;
    std::optional<bool> layout;
    std::optional<std::vector<PdfReadSpec>> files;
    std::optional<std::string> internal_call_id;
};

class ToolPdfRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "pdf_read";
    static constexpr std::int16_t kId = 36;
    static constexpr std::size_t kMaxFiles = 8;
    static constexpr std::uint64_t kMaxBytes = 33554432;
    static constexpr std::uint64_t kMaxPages = 600;
    static constexpr std::uint64_t kWindow = 10;
    static constexpr std::uint64_t kMaxWindow = 50;
    static constexpr std::uint64_t kLayoutPages = 40;
    static constexpr std::string_view kLayoutLabel = "视觉版面转写";
    using Args = ToolPdfReadArgs;

    ToolPdfRead(std::shared_ptr<ToolManager> manager, std::shared_ptr<DerivedStore> store,
                std::shared_ptr<VisionTranscriber> vision, std::shared_ptr<ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)),
          store_(std::move(store)),
          vision_(std::move(vision)),
          sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolPdfRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // `files` when not empty (at most 8), else the one `path`. Throws AiToolError.
    static std::vector<PdfReadSpec> resolve_specs(const Args& args);
    // One file's answer: the store's header, an empty line and the window.
    boost::asio::awaitable<std::string> read_one(const PdfReadSpec& spec, const Args& args, const std::string& chat_id,
                                                 const RunContextRef& run) const;
    // The pages as the vision model transcribes them (the first 40), saved
    // as a document of their own. `why` says why vision reads them; a failure
    // to read the vision settings names it.
    boost::asio::awaitable<std::string> read_layout(const std::filesystem::path& path, const Args& args,
                                                    const std::string& chat_id, const RunContextRef& run,
                                                    const std::string& why) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<DerivedStore> store_;
    std::shared_ptr<VisionTranscriber> vision_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
