/*
 * Drives an image transcription from the tool call to the saved document. transcribe checks its
 * input, registers a task entry and spawns run_job, then waits for it in the foreground. run_job
 * calls run_units, which walks the parts in order, sends the ones without a checkpoint through
 * ask_vision_guarded and assembles the result. Cancellation travels through the entry's token,
 * streamed text through push_delta to the entry and the card, and failures inside the job as
 * JobStop or as an Answer without text.
 */
#include "ai/tools/images/image/vision_transcriber.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>

#include "ai/agent/agent_build.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_result.hpp"
#include "ai/task/task_signal.hpp"
#include "ai/tools/images/image/background_job.hpp"
#include "ai/tools/images/image/layout_lines.hpp"
#include "ai/tools/images/image/part_store.hpp"
#include "ai/tools/images/image/repeat_guard.hpp"
#include "ai/tools/images/image/role_provide.hpp"
#include "ai/tools/images/image/transcript.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/base64_util.hpp"
#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/completion/message.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Process-wide and atomic because jobs may read them while a test stores new values. Each is read
// once per wait or request, so a change does not affect one already under way.
std::atomic<std::uint64_t> g_foreground_secs{VisionTranscriber::kForegroundSecs};
std::atomic<std::uint64_t> g_request_secs{VisionTranscriber::kRequestSecs};

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

constexpr std::string_view kPreamble =
    "你是图片文字识别引擎。用户消息只包含一张图片，你的唯一任务是把图片上的内容原样转写成纯文本。\n"
    "\n"
    "要求：\n"
    "\n"
    "- 按图片上从上到下、从左到右的阅读顺序转写，输出的一行对应图片上的一行，图片上换行的地方就换行，段落之间空一行。\n"
    "- 按原文的语言和写法原样转写：不翻译、不意译、不省略、不概括、不补全、不整理、不回答问题、不做总结，标点、序号、大小写"
    "、空格都保持与图片一致。看不清的字用「□」占位。\n"
    "- 正文、标题、页眉、页脚、页码、注释、水印一律照写，不得因为内容不重要而跳过；不要添加图片上没有的文字、编号或说明。\n"
    "- 图片里的非文字区域（照片、图表、图标、示意图、界面控件等）在它所在的位置写成一行「[图: 客观简短的描述]」，只写看得见"
    "的内容，不推测含义。\n"
    "- 图片里完全没有文字时，只输出一行或几行「[图: …]」描述画面。\n"
    "- 直接输出转写结果本身，不要代码块、不要前后说明。\n";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts decoded characters and not bytes, the same unit the RepeatGuard reports, so the two can
// be compared.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8_util::decode_at(text, pos).len;
    return n;
}

const role_provide::Role kVisionRole{
    &entity::config::resolve_vision_provide_id,
    [](const entity::config::Model& row) { return row.vision_use_cloud; },
    "server has no vision model configured for image reading",
    "image reading is set to a local vision model in settings, but no model is selected",
    "unknown vision model provide_id: ",
};

// The job stopped with this text as its failure.
struct JobStop {
    std::string text;
};

}  // namespace

// Owns what the detached job needs, since transcribe may return to its caller while the job is
// still running.
struct VisionTranscriber::Job {
    Row provide;
    std::filesystem::path derived_root;
    TranscribeSource source;
    TaskEntryRef entry;
    RunRef run;
    std::string tool;
    std::optional<std::string> item_id;
    CancellationToken ended;  // ends the task token's link to the run's
    ChatHold hold;            // the job writes for its chat until it ends
};

std::string_view VisionTranscriber::preamble() { return kPreamble; }

void VisionTranscriber::set_limits_for_test(std::uint64_t foreground_secs, std::uint64_t request_secs) {
    g_foreground_secs.store(foreground_secs);
    g_request_secs.store(request_secs);
}

// Cuts on character boundaries after trimming, and adds the ellipsis only when something was
// dropped: with n = 4, "abcdef" gives "abcd…" but "abcd" stays "abcd".
std::string VisionTranscriber::first_chars(std::string_view text, std::size_t n) {
    const std::string_view t = utf8_util::trim(text);
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < t.size() && count < n) {
        pos += utf8_util::decode_at(t, pos).len;
        ++count;
    }
    if (pos >= t.size()) return std::string(t);
    return std::string(t.substr(0, pos)) + "…";
}

std::string VisionTranscriber::detached_text(const TaskEntry& entry) {
    return fmt::format(
        "[{}] {}, 结果出来后会保存为派生文档并回推到卡片, 本回合先推进其它事情。\n{}\n用 {} 看已识别出的文字(默认最近 30 "
        "行), 发现它在重复同一段话或明显跑偏就 {} 打断后重新调用(已完成的分段会保留, 从断点继续); 手上没别的事时用 {} "
        "等它结束, 之后 {} 传 include_result=true 取结果开头(含 md 路径, 全文用 file_read)。",
        tool_name(entry.kind), "识别耗时较长, 已转后台继续", entry.summary_text(), "task_log", "task_kill", "task_wait",
        "task_log");
}

// A setting that is missing or out of range leaves the PrepareOptions default in place and is not
// clamped: a quality of 49 is ignored, not raised to 50.
PrepareOptions VisionTranscriber::prepare_options(const entity::config::Model& config) {
    PrepareOptions options;
    if (config.vision_max_pixels && *config.vision_max_pixels > 0) {
        options.max_pixels = static_cast<std::uint32_t>(*config.vision_max_pixels);
    }
    if (config.vision_jpeg_quality && *config.vision_jpeg_quality >= 50 && *config.vision_jpeg_quality <= 100) {
        options.jpeg_quality = static_cast<std::uint8_t>(*config.vision_jpeg_quality);
    }
    return options;
}

// k counts from 0 and n is the number of parts in the same unit, not in the whole source. For k =
// 1 and n = 3 the prompt calls the image piece 2 of 3; a unit with a single part gets the short
// prompt without the slicing note.
kiln_core::Message VisionTranscriber::build_vision_message(const PreparedImage& part, std::size_t k, std::size_t n) {
    std::string prompt = "识别这张图片。";
    if (n > 1) {
        prompt += fmt::format(
            "（原图较大，已从上到下切成 {} 个连续片段，这是第 {} 片，请完整输出这一片里从最顶端到最底端的全部内容，"
            "顶部被切断的半行也照写。）",
            n, k + 1);
    }
    kiln_core::Image image;
    image.data = kiln_core::DocumentSourceKind::base64(base64_util::encode(part.bytes));
    image.media_type = kiln_core::image_media_type_from_mime(part.mime);
    kiln_core::UserMessage message;
    message.content.push_back(kiln_core::UserContent::text(std::move(prompt)));
    message.content.emplace_back(std::move(image));
    return kiln_core::Message(std::move(message));
}

awaitable<entity::config::Model> VisionTranscriber::select_vision_config() const {
    auto row = co_await role_provide::select_config(*p_.config, kVisionRole);
    co_return row;
}

awaitable<VisionTranscriber::Row> VisionTranscriber::resolve_provide() const {
    auto row = co_await role_provide::resolve(*p_.config, *p_.provides, kVisionRole);
    co_return row;
}

// The entry's progress is written first and outside the try, so the task log has the text even
// when the push to the card fails. That failure is only logged, because a lost progress update
// must not stop the transcription.
void VisionTranscriber::push_delta(const AiRunContext& run, TaskEntry& entry, const std::string& text) const {
    entry.append_progress(text);
    try {
        p_.chunks->push_for_device(run, entry.call_id, std::string(tool_name(entry.kind)), std::nullopt, text);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 推送解析进度失败 call_id={} error={}", entry.call_id, loggable(e));
    }
}

// The checks for parts, cancel token, model and storage root all come before the entry is
// inserted. From then on the end of the task is reported by run_job, so a new check that throws
// belongs above the insert, or the registry would keep an entry with no job behind it.
awaitable<std::string> VisionTranscriber::transcribe(RunRef run, std::string chat_id, std::string call_id,
                                                     TranscribeSource source) const {
    bool any = false;
    for (const auto& unit : source.units) any = any || !unit.parts.empty();
    if (!any) fail(fmt::format("no recognizable image content: {}", source.path.string()));
    // The card may not be shown yet: whichever of the two asks first makes the token.
    const auto call_token = ensure_tool_cancel(*p_.sessions, run->req_id, run->run_id, call_id);
    if (!call_token) {
        fail(fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", run->req_id, run->run_id, call_id));
    }
    std::optional<Row> provide;
    std::optional<std::string> failure;
    try {
        provide = co_await resolve_provide();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Whatever standard exception resolve_provide raised leaves here as an AiToolError with the
    // same message.
    if (failure) fail(*failure);
    std::filesystem::path root;
    try {
        root = DerivedStore::root();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const std::string tool(tool_name(source.task_kind));
    const std::string description = fmt::format("{} {}", tool, source.path.string());
    // A run started by another request is filed under the parent's request id; otherwise its own
    // id is used.
    const std::string req_key = p_.sessions->parent_req_id(run->req_id).value_or(run->req_id);
    const CancellationToken ended;
    auto entry = std::make_shared<TaskEntry>(source.task_kind, req_key, chat_id, id_factory::uuid(), call_id, description,
                                             child_token(run->cancel, ended));
    p_.tasks->insert(entry);
    auto job = std::make_shared<Job>();
    job->provide = std::move(*provide);
    job->derived_root = root;
    // source is moved away here, so the tool name, the description and the task kind had to be
    // taken from it above; nothing below may read it.
    job->source = std::move(source);
    job->entry = entry;
    job->run = run;
    job->tool = tool;
    job->item_id = p_.sessions->get_tool_item_id(run->req_id, call_id);
    job->ended = ended;
    job->hold = p_.sessions->hold(chat_id);
    // The job may outlast this call, so it keeps a copy of the component alive and does not rely
    // on this.
    auto self = std::make_shared<const VisionTranscriber>(*this);
    // Detached means no one receives an exception from the job, which is why run_job turns
    // failures into text.
    asio::co_spawn(runtime::io(), run_job(std::move(self), std::move(job)), asio::detached);

    std::string text = co_await background_job::join_foreground(*p_.coordinator, *p_.tasks, entry, *run, *call_token,
                                                                g_foreground_secs.load(),
                                                                fmt::format("[{}] {}", tool, "read cancelled"),
                                                                &VisionTranscriber::detached_text);
    co_return text;
}

// Both outcomes end in one finish call: error is empty on success, and result is empty on failure.
// The ended token is cancelled last, after the outcome has been handed over.
awaitable<void> VisionTranscriber::run_job(std::shared_ptr<const VisionTranscriber> self, std::shared_ptr<Job> job) {
    std::optional<std::string> error;
    std::string result;
    try {
        result = co_await self->run_units(*job);
    } catch (const JobStop& stop) {
        error = stop.text;
    } catch (const std::exception& e) {
        error = detailed(e);
    }
    background_job::finish(*self->p_.agents, *job->run, job->item_id, *job->entry,
                           fmt::format("[{}] {}", job->tool, "read cancelled"),
                           fmt::format("[{}] {}", job->tool, "transcription failed"), error, std::move(result));
    job->ended.cancel();
}

// Produces the full transcript or throws. Parts that were finished before a throw stay on disk,
// because the checkpoint directory is removed only near the end.
awaitable<std::string> VisionTranscriber::run_units(Job& job) const {
    const TranscribeSource& source = job.source;
    // The lock is held until this coroutine ends and must be taken before the checkpoints are
    // loaded; loading first would miss parts that an earlier job of the same key and variant was
    // still saving.
    const KeyedLocks::Guard turn = co_await jobs_.lock(source.key + "\n" + source.variant);
    const std::filesystem::path key_dir = DerivedStore::dir_for(source.key);
    std::size_t total = 0;
    for (const auto& unit : source.units) total += unit.parts.size();
    // The store numbers parts across the whole source, so it is opened with the sum over all units
    // and not with one unit's count.
    const auto store = PartStore::open(key_dir, source.variant, source.source_hash, total);
    auto saved = co_await runtime::blocking([&] { return store.load(); });
    std::size_t done = 0;
    for (const auto& s : saved) done += s.has_value() ? 1 : 0;
    const std::string path = source.path.string();
    if (done > 0) {
        spdlog::info("[ai] 从断点继续 path={} done={}/{}", path, done, total);
        push_delta(*job.run, *job.entry, fmt::format("[断点续传: 已有 {}/{} 段完成, 跳过重识别]\n", done, total));
    }
    // Checked before each unit and each part. While a request is in flight, the race in
    // ask_vision_guarded watches the same token.
    const auto cancelled = [&] {
        if (job.entry->cancel.is_cancelled()) throw JobStop{"read cancelled"};
    };
    std::vector<std::pair<std::string, std::string>> pages;
    std::vector<std::string> unit_texts;
    bool labelled = false;
    // Runs on across units to match the store's numbering: with units of 2 and 3 parts, the second
    // unit starts at index 2. It is advanced in the loop header so that skipping a saved part
    // moves it as well.
    std::size_t index = 0;
    for (const auto& unit : source.units) {
        cancelled();
        // One labelled unit is enough to switch the whole output to the page layout; a unit
        // without a label then gets an empty label line.
        if (unit.label) {
            labelled = true;
            push_delta(*job.run, *job.entry, fmt::format("{}\n", *unit.label));
        }
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < unit.parts.size(); ++k, ++index) {
            cancelled();
            if (saved[index]) {
                // Saved texts were cleaned before they were stored, so they go in as they are,
                // like freshly cleaned ones.
                texts.push_back(*saved[index]);
                continue;
            }
            auto message = build_vision_message(unit.parts[k], k, unit.parts.size());
            Answer answer = co_await ask_vision_guarded(job.provide, std::move(message), job.entry, job.run);
            if (!answer.text) {
                // done counts both loaded and newly saved parts: failing on the fourth of 5 parts
                // reports 3/5, and the next call asks for the fourth again.
                throw JobStop{fmt::format(
                    "{} ({}/{} segments completed and checkpointed; calling again resumes from the checkpoint)",
                    answer.error, done, total)};
            }
            std::string cleaned = layout_lines::clean(*answer.text);
            const auto save_error = co_await runtime::blocking([&] { return store.save(index, cleaned); });
            // A part that could not be saved stops the job, so done never counts a part that is
            // missing from disk.
            if (save_error) throw JobStop{*save_error};
            texts.push_back(std::move(cleaned));
            ++done;
        }
        // Stitching stays within a unit, because its parts are consecutive slices of one image;
        // separate units are only joined below.
        std::string text = layout_lines::stitch(texts);
        unit_texts.push_back(text);
        pages.emplace_back(unit.label.value_or(""), std::move(text));
    }
    std::string content;
    if (labelled) {
        content = transcript::compose_pages(pages);
    } else {
        std::string joined;
        for (std::size_t i = 0; i < unit_texts.size(); ++i) {
            if (i) joined += '\n';
            joined += unit_texts[i];
        }
        // Only the outer line feeds are stripped, so empty lines between units survive. The
        // labelled branch gets the same trimming per page from fenced_page.
        std::string_view v = joined;
        while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
        content = transcript::fenced(v);
    }
    DerivedInput input;
    input.kind = source.kind;
    input.source = utf8_util::to_lossy(path);
    input.source_hash = source.source_hash;
    input.source_size = source.source_size;
    input.question = source.question;
    input.model = job.provide.model;
    // Copied and not moved, since the return value needs the text again.
    input.content = content;
    std::optional<Derived> derived;
    std::optional<std::string> save_failure;
    try {
        derived = co_await runtime::blocking([&] { return p_.store->save(source.key, source.variant, std::move(input)); });
    } catch (const std::exception& e) {
        save_failure = detailed(e);
    }
    if (save_failure) throw JobStop{fmt::format("failed to save transcription result: {}", *save_failure)};
    // Must come after the document has been saved: removing the checkpoints earlier would throw
    // away every finished part if the save failed. An error while deleting is ignored, because the
    // result is already stored.
    co_await runtime::blocking_void([&] {
        std::error_code ec;
        std::filesystem::remove_all(store.dir(), ec);
    });
    co_await p_.store->record_material(job.entry->chat_id, *derived);
    co_return fmt::format("{}\n\n{}", derived->header(job.derived_root), content);
}

// Races the whole of ask_vision, its retry included, against the token and the time limit. With
// 600 seconds, a first attempt that breaks off after 500 leaves 100 for the second.
awaitable<VisionTranscriber::Answer> VisionTranscriber::ask_vision_guarded(const Row& row, kiln_core::Message message,
                                                                           TaskEntryRef entry, RunRef run) const {
    const std::uint64_t limit = g_request_secs.load();
    // Shared with the request so that a request that lost the race can still read the flag after
    // this function has returned.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // The request may outlive this wait (a lost race): it holds its own copy of the component.
    auto self = std::make_shared<const VisionTranscriber>(*this);
    auto ask = ask_vision(std::move(self), row, std::move(message), entry, run, gone);
    auto raced = co_await background_job::race(std::move(ask), entry->cancel, limit);
    // Set as soon as the race is over: a request still streaming then stops at its next piece,
    // pushes nothing more to the card and does not retry.
    gone->store(true);
    // The answer is read only for Done; the other outcomes build their own failure text.
    if (raced.first == background_job::Race::Done) co_return std::move(*raced.second);
    if (raced.first == background_job::Race::TimedOut) {
        co_return Answer{std::nullopt, fmt::format("single vision request did not finish within {}s, giving up", limit)};
    }
    co_return Answer{std::nullopt, "read cancelled"};
}

// Makes at most two attempts: the second follows only when the first failed in transport. The
// parameters are taken by value so that they live in the coroutine's own frame, however long it
// runs on after a lost race.
awaitable<VisionTranscriber::Answer> VisionTranscriber::ask_vision(std::shared_ptr<const VisionTranscriber> self,
                                                                   Row row, kiln_core::Message message,
                                                                   TaskEntryRef entry, RunRef run,
                                                                   std::shared_ptr<std::atomic<bool>> gone) {
    for (int attempt = 0;; ++attempt) {
        std::optional<kiln_agent::Agent> agent;
        std::optional<std::string> build_failure;
        try {
            agent.emplace(ProvideFactory::build_agent_without_thinking(row, kPreamble, {}));
        } catch (const std::exception& e) {
            build_failure = e.what();
        }
        // Failing to build the agent is final; sending the request again would not change the row
        // it is built from.
        if (build_failure) co_return Answer{std::nullopt, *build_failure};
        const auto start = std::chrono::steady_clock::now();
        // A new guard per attempt, so text from a broken first attempt counts neither towards a
        // repetition nor towards the logged length.
        RepeatGuard guard;
        std::optional<RepeatHit> hit;
        // Returning true stops the stream. The piece is pushed before the guard sees it, so the
        // progress log also shows the text that triggered the cut.
        auto on_delta = [&](std::string_view delta) {
            if (gone->load() || entry->cancel.is_cancelled()) return true;
            self->push_delta(*run, *entry, std::string(delta));
            hit = guard.feed(delta);
            return hit.has_value();
        };
        std::optional<StreamedText> streamed;
        std::optional<std::string> message_text;
        std::string detail;
        bool transport = false;
        try {
            // message is passed without a move because the second attempt sends it again.
            streamed = co_await stream_prompt_text_until(*agent, message, on_delta);
        } catch (const std::exception& e) {
            message_text = e.what();
            detail = loggable(e);
            transport = is_transport_error(e);
        }
        if (message_text) {
            // A transport failure on the second attempt, any other kind of error, or a request
            // nobody waits for any more falls through to the final failure.
            if (attempt == 0 && transport && !gone->load()) {
                spdlog::warn("[ai] 视觉请求传输失败, 重置连接后重试 attempt={} model={} 耗时={:.1f}s 已收={}字 error={}", 1,
                             row.model, seconds_since(start), guard.fed(), detail);
                // The reset comes before the loop goes round, so the next agent is built after it.
                ProvideFactory::reset_http_client();
                // The pieces already shown cannot be taken back from the progress, so a line tells
                // the reader that they no longer count.
                self->push_delta(*run, *entry, fmt::format("\n[传输中断, 已收到的 {} 字作废, 重试本片 {}/{}]\n", guard.fed(), 1, 1));
                continue;
            }
            spdlog::warn("[ai] 视觉模型解析失败 model={} 耗时={:.1f}s error={}", row.model, seconds_since(start), detail);
            co_return Answer{std::nullopt, fmt::format("vision model transcription failed: {}", *message_text)};
        }
        // Tested before stopped, because a hit ends the stream too and would otherwise be reported
        // as a cancelled read.
        if (hit) {
            // Used for the log only. The answer carries no text, so run_units saves no checkpoint
            // and a later call asks for this part again.
            const std::size_t kept = std::min(hit->keep_chars, char_count(streamed->text));
            spdlog::warn("[ai] 视觉模型输出陷入重复, 已掐断 model={} 耗时={:.1f}s 输出={}字 保留={}字 重复片段={:?} 次数={}",
                         row.model, seconds_since(start), guard.fed(), kept, hit->unit, hit->times);
            co_return Answer{std::nullopt,
                             fmt::format("vision model output got stuck repeating (segment \"{}\" appeared {} times in a "
                                         "row); cut off, this segment was not saved",
                                         first_chars(hit->unit, 40), hit->times)};
        }
        // Without a hit, the callback asks to stop only when the wait was given up or the task
        // cancelled. The partial text is dropped, so it cannot be saved as a finished part.
        if (streamed->stopped) co_return Answer{std::nullopt, "read cancelled"};
        spdlog::info("[ai] 视觉模型解析完成 model={} 耗时={:.1f}s 输出={}字", row.model, seconds_since(start),
                     char_count(streamed->text));
        co_return Answer{std::move(streamed->text), {}};
    }
}

// The services are held by shared pointer, so the copies of the component made for jobs and
// requests use the same instances and keep them alive.
VELMORA_COMPONENT(VisionTranscriber, 200, [](AppRegistry& app) {
    VisionTranscriber::Parts p;
    p.store = app.require<DerivedStore>();
    p.agents = app.require<AgentService>();
    p.tasks = app.require<TaskRegistry>();
    p.config = app.require<ConfigService>();
    p.coordinator = app.require<TaskCoordinator>();
    p.provides = app.require<AiProvideService>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<VisionTranscriber>(std::move(p));
});

}  // namespace velmora
