// "image_read": local image files transcribed line by line by the vision
// model, one image or a batch of up to 5 read in turn. An unchanged image
// is answered from its saved transcription; others are prepared (scaled,
// tiled) and handed to the vision transcriber.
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
class VisionTranscriber;
class ToolCallChunkPush;
class ChatSessionCacheManager;

struct ToolImageReadArgs {
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> paths;
    std::optional<bool> refresh;
    std::optional<std::string> internal_call_id;
};

class ToolImageRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "image_read";
    static constexpr std::int16_t kId = 48;
    static constexpr std::size_t kMaxImages = 5;
    static constexpr std::uint64_t kMaxBytes = 10485760;
    using Args = ToolImageReadArgs;

    ToolImageRead(std::shared_ptr<ToolManager> manager, std::shared_ptr<DerivedStore> store,
                  std::shared_ptr<VisionTranscriber> vision, std::shared_ptr<ToolCallChunkPush> chunks,
                  std::shared_ptr<ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)),
          store_(std::move(store)),
          vision_(std::move(vision)),
          chunks_(std::move(chunks)),
          sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolImageRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // `paths` when not empty (at most 5, as given), else the trimmed `path`. Throws AiToolError.
    static std::vector<std::string> resolve_targets(const Args& args);
    // Throws AiToolError: "path is empty", "path must be absolute: {}", "file not found: {}", "not a file: {}".
    static std::filesystem::path resolve_path(std::string_view target);
    // By the extension: png, jpg, jpeg, webp, gif. Throws AiToolError.
    static std::string resolve_mime(const std::filesystem::path& path);

private:
    boost::asio::awaitable<std::string> read_one(const RunContextRef& run, const std::string& call_id,
                                                 const std::string& chat_id, const std::string& target,
                                                 bool refresh) const;

    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<DerivedStore> store_;
    std::shared_ptr<VisionTranscriber> vision_;
    std::shared_ptr<ToolCallChunkPush> chunks_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
