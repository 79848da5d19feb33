// Prepared images to text through the vision model. One call registers a
// background task, runs the transcription on a task of its own and waits
// for it in the foreground for a bounded time; every finished part is kept
// as a checkpoint so that a later call resumes where a failed or cancelled
// one stopped; the parts are cleaned, stitched, saved as a derived document
// and returned behind its header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/derived/derived_store.hpp"
#include "ai/task/task_registry.hpp"
#include "ai/tools/images/image/image_prepare.hpp"
#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"
#include "core/entity/ai_provide.hpp"
#include "core/entity/config.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

class AgentService;
class AiRunContext;
class AiProvideService;
class ChatSessionCacheManager;
class ConfigService;
class TaskCoordinator;
class ToolCallChunkPush;

struct TranscribeUnit {
    std::vector<PreparedImage> parts;  // top to bottom
    std::optional<std::string> label;  // a page label, pushed before the unit's text
};

struct TranscribeSource {
    std::string key;
    std::filesystem::path path;
    std::string variant;
    std::string source_hash;
    std::vector<TranscribeUnit> units;
    std::optional<std::string> question;
    std::uint64_t source_size = 0;
    TaskEntryKind task_kind = TaskEntryKind::ImageRead;
    DerivedKind kind = DerivedKind::Image;
};

class VisionTranscriber : public BaseApp {
public:
    using Row = entity::ai_provide::Model;
    using RunRef = std::shared_ptr<const AiRunContext>;

    static constexpr std::uint64_t kForegroundSecs = 90;
    static constexpr std::uint64_t kRequestSecs = 600;

    struct Parts {
        std::shared_ptr<const DerivedStore> store;
        std::shared_ptr<const AgentService> agents;
        std::shared_ptr<const TaskRegistry> tasks;
        std::shared_ptr<const ConfigService> config;
        std::shared_ptr<const TaskCoordinator> coordinator;
        std::shared_ptr<const AiProvideService> provides;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    explicit VisionTranscriber(Parts parts) : p_(std::move(parts)) {}
    std::string_view name() const override { return "VisionTranscriber"; }

    // The whole transcription of the source's units: the derived header, an
    // empty line and the transcript; the background notice when it runs long;
    // "[{tool}] read cancelled" when the run or the call was cancelled.
    // Throws AiToolError (execution).
    boost::asio::awaitable<std::string> transcribe(RunRef run, std::string chat_id, std::string call_id,
                                                   TranscribeSource source) const;
    // The settings row, refreshed from the account service when the cloud
    // vision model is wanted and not known. Throws AiToolError.
    boost::asio::awaitable<entity::config::Model> select_vision_config() const;
    // The vision model's row. Throws Error with the text the caller shows.
    boost::asio::awaitable<Row> resolve_provide() const;

    // The settings' pixel budget (when above 0) and JPEG quality (when within 50..100).
    static PrepareOptions prepare_options(const entity::config::Model& config);
    static kiln_core::Message build_vision_message(const PreparedImage& part, std::size_t k, std::size_t n);
    static std::string detached_text(const TaskEntry& entry);
    static std::string first_chars(std::string_view text, std::size_t n);
    static std::string_view preamble();

    // Test seams: shorter foreground waits and request limits.
    static void set_limits_for_test(std::uint64_t foreground_secs, std::uint64_t request_secs);

    // The one vision request of a part under the request limit, raced against
    // the task's token; the text or the failure text.
    struct Answer {
        std::optional<std::string> text;
        std::string error;
    };
    boost::asio::awaitable<Answer> ask_vision_guarded(const Row& row, kiln_core::Message message, TaskEntryRef entry,
                                                      RunRef run) const;

    const Parts& parts() const { return p_; }

private:
    struct Job;
    static boost::asio::awaitable<void> run_job(std::shared_ptr<const VisionTranscriber> self, std::shared_ptr<Job> job);
    boost::asio::awaitable<std::string> run_units(Job& job) const;
    static boost::asio::awaitable<Answer> ask_vision(std::shared_ptr<const VisionTranscriber> self, Row row,
                                                     kiln_core::Message message, TaskEntryRef entry, RunRef run,
                                                     std::shared_ptr<std::atomic<bool>> gone);
    void push_delta(const AiRunContext& run, TaskEntry& entry, const std::string& text) const;

    Parts p_;
    // Two jobs of one key and variant take turns: the later one resumes from
    // the earlier one's checkpoints instead of writing the same parts.
    KeyedLocks jobs_;
};

}  // namespace velmora
