/*
 * Turns a text prompt into saved image files through a background job that the calling tool waits
 * on for a limited time. The call checks its arguments, resolves the model row, registers a
 * TaskEntry, spawns the job and then joins it in the foreground. Job and waiter share that entry,
 * which carries the cancel token and the progress text. The job races the request against
 * cancellation and a time limit, saves and pushes the images in turn, and hands its result or
 * error to background_job::finish. Nothing is registered or spawned until the arguments and the
 * model row have been accepted.
 */
#include "ai/tools/images/tool_image_generate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/session/generated_image.hpp"
#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_result.hpp"
#include "ai/task/task_signal.hpp"
#include "ai/tools/images/image/background_job.hpp"
#include "ai/tools/images/image/role_provide.hpp"
#include "ai/tools/images/image/vision_transcriber.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {
VELMORA_JSON(ToolImageGenerateArgs, (prompt, internal_call_id))
VELMORA_JSON_OPTIONS(ToolImageGenerateArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolImageGenerateArgs);

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Atomic because a test may store new limits while coroutines read them. The foreground limit is
// loaded once per call and the request limit once per job, so a wait or request already under way
// keeps its old value.
std::atomic<std::uint64_t> g_foreground_secs{ToolImageGenerate::kForegroundSecs};
std::atomic<std::uint64_t> g_request_secs{ToolImageGenerate::kRequestSecs};

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

const role_provide::Role kImageRole{
    &entity::config::resolve_image_gen_provide_id,
    [](const entity::config::Model& row) { return row.image_gen_use_cloud; },
    "server has no image generation model configured",
    "image generation is set to a local model in settings, but no model is selected",
    "unknown image generation model provide_id: ",
};

// Not derived from std::exception, so run_job can tell a stop with a finished text from an
// unexpected error, whose text goes through detailed().
struct JobStop {
    std::string text;
};

constexpr std::string_view kCancelled = "generation cancelled";

}  // namespace

// Everything the job needs after generate() has returned. It is owned through a shared_ptr in the
// frame of run_job, so nothing here may refer to locals of the call that started it.
struct ToolImageGenerate::Job {
    Row provide;
    std::string prompt;
    TaskEntryRef entry;
    RunContextRef run;
    std::optional<std::string> item_id;
    // The same token that child_token got when the entry was built; run_job cancels it as its last
    // step.
    CancellationToken ended;
    ChatHold hold;  // the job writes for its chat until it ends
};

void ToolImageGenerate::set_limits_for_test(std::uint64_t foreground_secs, std::uint64_t request_secs) {
    g_foreground_secs.store(foreground_secs);
    g_request_secs.store(request_secs);
}

// Given to join_foreground as a plain function pointer, hence static. The text is for the model:
// it names the tools for waiting, for fetching the result and for stopping the task.
std::string ToolImageGenerate::detached_text(const TaskEntry& entry) {
    return fmt::format(
        "[{}] {}, 图片生成后会直接显示在界面并回推到卡片, 本回合先推进其它事情。\n{}\n手上没别的事时用 {} 等它结束, 之后 "
        "{} 传 include_result=true 取结果(含图片路径); 要中止用 {}。",
        tool_name(entry.kind), "生成耗时较长, 已转后台继续", entry.summary_text(), "task_wait", "task_log", "task_kill");
}

awaitable<ToolImageGenerate::Row> ToolImageGenerate::resolve_provide() const {
    auto row = co_await role_provide::resolve(*p_.config, *p_.provides, kImageRole);
    co_return row;
}

// The progress goes into the entry first, so it is kept there even if the push to the device
// throws. That failure is only logged, as the image is already saved and the job should go on.
void ToolImageGenerate::push_delta(const AiRunContext& run, TaskEntry& entry, const std::string& text) const {
    entry.append_progress(text);
    try {
        p_.chunks->push_for_device(run, entry.call_id, std::string(kName), std::nullopt, text);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 推送生成进度失败 call_id={} error={}", entry.call_id, loggable(e));
    }
}

// The checks all come before generate(), so a refused call leaves no task behind. The text is
// published as a single item without a head and also returned.
awaitable<std::string> ToolImageGenerate::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const auto chat_id = p_.sessions->chat_id(run->req_id);
    if (!chat_id) fail(fmt::format("unknown req_id: {}", run->req_id));
    // Trimming first makes a prompt of blanks count as empty; the trimmed copy is what the model
    // gets, so "  a cat " is sent as "a cat".
    const std::string prompt(utf8_util::trim(args.prompt));
    if (prompt.empty()) fail("prompt is empty");
    std::string text = co_await generate(run, *chat_id, *args.internal_call_id, prompt);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

awaitable<std::string> ToolImageGenerate::generate(RunContextRef run, std::string chat_id, std::string call_id,
                                                   std::string prompt) const {
    // The card may not be shown yet: whichever of the two asks first makes the token.
    const auto call_token = ensure_tool_cancel(*p_.sessions, run->req_id, run->run_id, call_id);
    if (!call_token) {
        fail(fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", run->req_id, run->run_id, call_id));
    }
    // Keeps only the message of a failed lookup; fail() then throws it as an AiToolError. This
    // happens before the insert below, so a missing model leaves no entry.
    std::optional<Row> provide;
    std::optional<std::string> failure;
    try {
        provide = co_await resolve_provide();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(*failure);
    // A request with a parent files its task under the parent's req_id, one without under its own.
    const std::string req_key = p_.sessions->parent_req_id(run->req_id).value_or(run->req_id);
    const CancellationToken ended;
    auto entry = std::make_shared<TaskEntry>(TaskEntryKind::ImageGenerate, req_key, chat_id, id_factory::uuid(), call_id,
                                             fmt::format("{} {}", kName, VisionTranscriber::first_chars(prompt, 60)),
                                             child_token(run->cancel, ended));
    // Inserted before the spawn, so the task can already be found in the registry when the job
    // starts to run.
    p_.tasks->insert(entry);
    auto job = std::make_shared<Job>();
    job->provide = std::move(*provide);
    job->prompt = std::move(prompt);
    job->entry = entry;
    job->run = run;
    // Looked up now, while the round is open; the job may end after the round has closed.
    job->item_id = p_.sessions->get_tool_item_id(run->req_id, call_id);
    job->ended = ended;
    job->hold = p_.sessions->hold(chat_id);
    // The job can outlive this call and this object, so it gets its own copy, whose shared
    // pointers keep the services alive.
    auto self = std::make_shared<const ToolImageGenerate>(*this);
    // Detached means nobody receives an exception from the coroutine, so run_job has to turn
    // failures into a reported error itself.
    asio::co_spawn(runtime::io(), run_job(std::move(self), std::move(job)), asio::detached);

    std::string text = co_await background_job::join_foreground(*p_.coordinator, *p_.tasks, entry, *run, *call_token,
                                                                g_foreground_secs.load(),
                                                                fmt::format("[{}] {}", kName, kCancelled),
                                                                &ToolImageGenerate::detached_text);
    co_return text;
}

// Static, with both pointers taken by value: they are held in the coroutine frame until the job
// ends. Either `result` or `error` gets filled, and finish() receives both.
awaitable<void> ToolImageGenerate::run_job(std::shared_ptr<const ToolImageGenerate> self, std::shared_ptr<Job> job) {
    std::optional<std::string> error;
    std::string result;
    try {
        result = co_await self->run_images(*job);
    } catch (const JobStop& stop) {
        error = stop.text;
    } catch (const std::exception& e) {
        error = detailed(e);
    }
    background_job::finish(*self->p_.agents, *job->run, job->item_id, *job->entry, fmt::format("[{}] {}", kName, kCancelled),
                           fmt::format("[{}] {}", kName, "generation failed"), error, std::move(result));
    // Comes last: finish() is a plain call, not awaited, so the outcome has been handed over
    // before this token fires.
    job->ended.cancel();
}

awaitable<std::string> ToolImageGenerate::run_images(Job& job) const {
    TaskEntry& entry = *job.entry;
    // Read once, so the limit named in the timeout text is the one the race used, 600s by default.
    const std::uint64_t limit = g_request_secs.load();
    auto ask = ProvideFactory::generate_images(job.provide, job.prompt);
    // The limit covers the model request alone. Saving the images below is not raced; there the
    // token is checked between images.
    auto raced = co_await background_job::race(std::move(ask), entry.cancel, limit);
    if (raced.first == background_job::Race::Cancelled) throw JobStop{std::string(kCancelled)};
    if (raced.first == background_job::Race::TimedOut) {
        throw JobStop{fmt::format("single generation request did not finish within {}s, giving up", limit)};
    }
    // Read only after the cancelled and timed-out outcomes have thrown, as they bring no answer to
    // use.
    auto& answer = *raced.second;
    if (answer.error) throw JobStop{*answer.error};
    if (answer.images.empty()) throw JobStop{"the model returned no images"};

    std::filesystem::path folder;
    std::optional<std::string> dir_failure;
    try {
        // By the task's chat: the round that started the job may have closed.
        // A chat deleted while the job ran gets no folder back.
        folder = co_await p_.files->ensure_dir(entry.chat_id, std::string(ChatFileStore::kImages));
    } catch (const std::exception& e) {
        dir_failure = e.what();
    }
    if (dir_failure) throw JobStop{fmt::format("failed to resolve chat image dir: {}", *dir_failure)};

    std::vector<std::string> lines;
    // Images are saved in order and the first failure ends the job. With three images and a
    // failing second one, the first stays on disk and in the chat, while the task reports the
    // error.
    for (const auto& source : answer.images) {
        if (entry.cancel.is_cancelled()) throw JobStop{std::string(kCancelled)};
        std::optional<GeneratedImage> saved;
        std::optional<std::string> save_failure;
        try {
            auto image = co_await generated_image::decode_image_source(source, job.provide.url);
            saved = co_await generated_image::save_image_bytes(folder, std::move(image.bytes), std::move(image.media_type));
        } catch (const std::exception& e) {
            // Only the outermost message: a download's cause may quote what the address answered.
            save_failure = e.what();
        }
        if (save_failure) throw JobStop{fmt::format("failed to save generated image: {}", *save_failure)};
        spdlog::info("[ai] 图片已保存 model={} path={} media_type={}", job.provide.model, saved->path, saved->media_type);
        p_.images->push(*job.run, *saved, entry.chat_id);
        push_delta(*job.run, entry, fmt::format("[已保存] {}\n", saved->path));
        lines.push_back("- " + saved->path);
    }
    // Newlines go between the lines only, so two images give "- a", a newline and "- b" with none
    // at the end.
    std::string list;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) list += '\n';
        list += lines[i];
    }
    co_return fmt::format("已生成 {} 张图片, 已保存为本地文件并显示在界面, 需要引用时直接给路径:\n{}", lines.size(), list);
}

// The 90 seconds are written into the text, not taken from kForegroundSecs, so the two have to be
// changed together.
std::string ToolImageGenerate::description() const {
    return "根据文字描述生成图片，由设置里配置的图片生成模型（默认云端下发）走标准 images/generations "
           "接口完成。生成的图片保存为本应用所在宿主机上的本地文件并直接显示在对话界面，返回里给出文件路径（数据库只记路径，不存"
           "图片数据）；之后要引用、用 image_read 复读或交给 docx_write/pdf_write 时直接用该路径。prompt "
           "写清主体、风格、构图、色调、比例等，一次调用生成一组；要修改就带着改动点重新调用。超过约 90 秒转后台并返回 task_id，用 "
           "task_wait 等结果、task_log 传 include_result=true 取结果、task_kill 中止。未配置图片生成模型时会直接报错，如实告知用户即"
           "可。";
}

// Lists `prompt` alone. The call id, read from `__internal_call_id`, is not offered to the model,
// yet call() refuses to run without it.
kiln_agent::Value ToolImageGenerate::parameters() const {
    using nlohmann::json;
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties", {{"prompt", {{"type", "string"}, {"description", "要生成的图片描述"}}}}},
        {"required", {"prompt"}},
    });
}

kiln_agent::DynamicTool ToolImageGenerate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// Registers a copy of this object; both share the same services through p_.
awaitable<void> ToolImageGenerate::start() {
    p_.manager->register_tool(std::make_shared<ToolImageGenerate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolImageGenerate, 200, [](AppRegistry& app) {
    ToolImageGenerate::Parts p;
    p.manager = app.require<ToolManager>();
    p.agents = app.require<AgentService>();
    p.tasks = app.require<TaskRegistry>();
    p.config = app.require<ConfigService>();
    p.files = app.require<ChatFileStore>();
    p.coordinator = app.require<TaskCoordinator>();
    p.provides = app.require<AiProvideService>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.images = app.require<GeneratedImagePush>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<ToolImageGenerate>(std::move(p));
});

}  // namespace velmora
