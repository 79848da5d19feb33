// "image_generate": images drawn from a text description by the image model
// of the settings. The request runs as a background task; every returned
// image is saved in the chat's images folder and shown in the chat as soon
// as its file is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/task/task_registry.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/entity/ai_provide.hpp"

namespace velmora {

class ToolManager;
class AgentService;
class ConfigService;
class ChatFileStore;
class TaskCoordinator;
class AiProvideService;
class ToolCallChunkPush;
class GeneratedImagePush;
class ChatSessionCacheManager;

struct ToolImageGenerateArgs {
    std::string prompt;
    std::optional<std::string> internal_call_id;
};

class ToolImageGenerate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "image_generate";
    static constexpr std::int16_t kId = 61;
    static constexpr std::uint64_t kForegroundSecs = 90;
    static constexpr std::uint64_t kRequestSecs = 600;
    using Args = ToolImageGenerateArgs;
    using Row = entity::ai_provide::Model;

    struct Parts {
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<const AgentService> agents;
        std::shared_ptr<const TaskRegistry> tasks;
        std::shared_ptr<const ConfigService> config;
        std::shared_ptr<const ChatFileStore> files;
        std::shared_ptr<const TaskCoordinator> coordinator;
        std::shared_ptr<const AiProvideService> provides;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const GeneratedImagePush> images;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    explicit ToolImageGenerate(Parts parts) : p_(std::move(parts)) {}
    std::string_view name() const override { return "ToolImageGenerate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The image model's row. Throws Error with the text the model sees.
    boost::asio::awaitable<Row> resolve_provide() const;
    static std::string detached_text(const TaskEntry& entry);

    // Test seams: shorter foreground waits and request limits.
    static void set_limits_for_test(std::uint64_t foreground_secs, std::uint64_t request_secs);

private:
    struct Job;
    boost::asio::awaitable<std::string> generate(RunContextRef run, std::string chat_id, std::string call_id,
                                                 std::string prompt) const;
    static boost::asio::awaitable<void> run_job(std::shared_ptr<const ToolImageGenerate> self, std::shared_ptr<Job> job);
    boost::asio::awaitable<std::string> run_images(Job& job) const;
    void push_delta(const AiRunContext& run, TaskEntry& entry, const std::string& text) const;

    Parts p_;
};

}  // namespace velmora
