// "docx_read": local Word files as Markdown through pandoc, one file or a
// batch of up to 8 read in turn. The Markdown and the extracted images are
// kept in the derived-document store; each call returns a window of lines.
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

// Forward declarations are enough, since the header only holds these types through shared pointers
// or takes them by reference.
class ToolManager;
class DerivedStore;
class PandocConverter;
class ChatSessionCacheManager;
class AiRunContext;

// One file to read. resolve_specs() fills it by position, so the order offset, limit, path must be
// kept or changed in both places. An unset offset or limit gets its default in read_one().
struct DocxReadSpec {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string path;
};

// Carries either a single file or a batch. When files has entries, the single path, offset and
// limit are ignored, while refresh applies to each file of the batch.
struct ToolDocxReadArgs {
    std::optional<std::string> path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::vector<DocxReadSpec>> files;
    std::optional<bool> refresh;
};

// Holds no state of its own beyond shared pointers, which makes it cheap to copy; start() relies
// on that.
class ToolDocxRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "docx_read";
    static constexpr std::int16_t kId = 39;
    static constexpr std::size_t kMaxFiles = 8;
    // 32 MiB. Applied when the source is opened and again when its bytes are read for the copy.
    static constexpr std::uint64_t kMaxBytes = 33554432;
    static constexpr std::uint64_t kWindow = 200;
    static constexpr std::uint64_t kMaxWindow = 2000;
    using Args = ToolDocxReadArgs;

    ToolDocxRead(std::shared_ptr<ToolManager> manager, std::shared_ptr<DerivedStore> store,
                 std::shared_ptr<const PandocConverter> converter, std::shared_ptr<ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)),
          store_(std::move(store)),
          converter_(std::move(converter)),
          sessions_(std::move(sessions)) {}

    // The component's name, distinct from kName, the tool's name.
    std::string_view name() const override { return "ToolDocxRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static std::vector<DocxReadSpec> resolve_specs(const Args& args);
    // Returns the path only if it is an absolute, readable, regular .docx file, and throws
    // otherwise.
    static std::filesystem::path resolve_path(std::string_view path);
    // Lines offset..offset+limit-1 of the text, joined by line feeds.
    static std::string window_lines(std::string_view text, std::uint64_t offset, std::uint64_t limit);
    // A coroutine that takes references: spec and run must outlive the awaited task.
    boost::asio::awaitable<std::string> read_one(const DocxReadSpec& spec, bool refresh, const AiRunContext& run) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<DerivedStore> store_;
    std::shared_ptr<const PandocConverter> converter_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
