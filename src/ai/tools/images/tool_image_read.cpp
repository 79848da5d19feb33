/*
 * Transcribes local image files with a vision model, or answers from a transcription saved
 * earlier. A call settles its list of targets and reads them one after another, gathering a headed
 * item for each, and publishes the items together at the end. For one target the path and type are
 * checked, the bytes are read under a size cap and hashed, and the hash decides between the
 * derived store and a new transcription. A failing target becomes an error text in its own item,
 * while a cancelled run stops the batch before the next target.
 */
#include "ai/tools/images/tool_image_read.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/images/image/image_prepare.hpp"
#include "ai/tools/images/image/vision_transcriber.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// Every field is optional in the JSON; which combinations are accepted is decided in
// resolve_targets and call().
VELMORA_JSON(ToolImageReadArgs, (path, paths, refresh, internal_call_id))
VELMORA_JSON_OPTIONS(ToolImageReadArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolImageReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Being noreturn lets resolve_targets and resolve_mime end in this call without a return value.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

}  // namespace

// When both fields are given `paths` wins, and an empty array falls back to `path`. Six paths are
// refused as a whole, not cut to five, so no model run is spent on part of an oversized batch.
std::vector<std::string> ToolImageRead::resolve_targets(const Args& args) {
    if (args.paths && !args.paths->empty()) {
        if (args.paths->size() > kMaxImages) {
            fail(fmt::format("image_read: paths 传了 {} 张, 一次最多 {} 张。识别一张要跑一次视觉模型, "
                             "不要把整份文档每页都转成图片再读: 只抽封面或出问题的那一页, 其余内容用 "
                             "docx_read/pdf_read/xlsx_read 读文字",
                             args.paths->size(), kMaxImages));
        }
        // Duplicates and blank entries are kept as they are. A blank one fails later in
        // resolve_path and costs only its own section.
        return *args.paths;
    }
    if (args.path && !utf8_util::trim(*args.path).empty()) return {std::string(utf8_util::trim(*args.path))};
    fail("path is empty (single image), or pass paths=[...] for batch");
}

// The order decides which error is seen: the guard runs before the file is looked up, so a path it
// refuses is not reported as missing.
fs::path ToolImageRead::resolve_path(std::string_view target) {
    if (utf8_util::trim(target).empty()) fail("path is empty");
    const fs::path p{std::string(target)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", target));
    PathGuard::ensure_readable(p);
    // The error_code form keeps a failed lookup from throwing a filesystem_error; such a failure
    // is reported as "file not found". Symbolic links are followed, so a link to a regular file
    // passes.
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (ec || !fs::exists(status)) fail(fmt::format("file not found: {}", target));
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", target));
    return p;
}

// Goes by the name alone, without looking at the content. "photo.JPG" has the extension ".JPG",
// which becomes "jpg" and gives image/jpeg; "photo." yields just the dot, is shorter than two
// characters and is refused.
std::string ToolImageRead::resolve_mime(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2 || !utf8_util::is_valid(ext)) fail(fmt::format("no image extension: {}", path.string()));
    std::string lower = ext.substr(1);
    // Lowers ASCII letters only, so the result does not depend on the locale.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "webp") return "image/webp";
    if (lower == "gif") return "image/gif";
    fail(fmt::format("unsupported image type: {}", lower));
}

awaitable<std::string> ToolImageRead::read_one(const RunContextRef& run, const std::string& call_id,
                                               const std::string& chat_id, const std::string& target,
                                               bool refresh) const {
    const fs::path path = resolve_path(target);
    const std::string mime = resolve_mime(path);
    std::error_code ec;
    // Checked before reading, so an oversized file is not loaded. Exactly 10485760 bytes still
    // pass; one more is refused.
    const auto size = fs::file_size(path, ec);
    if (ec) fail(ec.message());
    const std::string shown = path.string();
    if (size > kMaxBytes) fail(fmt::format("file too large (max {} bytes): {}", kMaxBytes, shown));
    // The blocking lambda writes here by reference. That works because the locals live in this
    // coroutine's frame, which stays suspended until the read is done.
    std::string error;
    // The cap holds while reading too: the file may have grown since its size was read.
    auto bytes = co_await runtime::blocking([&] { return local_file::read_capped(path, kMaxBytes, error); });
    if (!bytes) fail(fmt::format("read {}: {}", shown, error));
    if (bytes->size() > kMaxBytes) fail(fmt::format("file too large (max {} bytes): {}", kMaxBytes, shown));

    // Taken from the bytes just read, so the lookup compares content: a file edited in place under
    // the same path no longer matches its saved transcription.
    const std::string hash = hex_digest(*bytes, 16);
    const std::string key = DerivedStore::file_key(path);
    const std::string variant = "content";
    // Only the header of a hit uses the root, but it is resolved first, so a failure here ends the
    // read before the model is involved.
    fs::path root;
    try {
        root = DerivedStore::root();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (auto found = store_->lookup(key, variant, hash, refresh)) {
        std::string content;
        try {
            content = DerivedStore::read_content(*found);
        } catch (const std::exception& e) {
            fail(e.what());
        }
        spdlog::info("[ai] 命中派生缓存 path={} derived={} lines={}", shown, found->md_path.string(), found->meta.lines);
        // The lookup takes no chat, so the hit is recorded under this chat separately.
        co_await store_->record_material(chat_id, *found);
        co_return fmt::format("{}\n\n{}", found->header(root), content);
    }

    const auto start = std::chrono::steady_clock::now();
    // Selected before preparing, because the options for scaling and tiling come from it. The time
    // logged below therefore includes this selection.
    const auto config = co_await vision_->select_vision_config();
    const PrepareOptions options = VisionTranscriber::prepare_options(config);
    // Saved now, because the bytes are moved into prepare() in the next step and their size is
    // still needed for the log and the source.
    const std::size_t file_bytes = bytes->size();
    Prepared prepared =
        co_await runtime::blocking([&] { return image_prepare::prepare(std::move(*bytes), mime, options); });
    std::size_t sent = 0;
    for (const auto& part : prepared.parts) sent += part.bytes.size();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    spdlog::info("[ai] 图片预处理 path={} {}→{} bytes 片数={} resized={} tiled={} 耗时={}ms", shown, file_bytes, sent,
                 prepared.parts.size(), prepared.resized, prepared.tiled, ms.count());

    TranscribeSource source;
    // Key, variant and hash are the values the lookup above used; they must stay the same in both
    // places for a later call to find this transcription.
    source.key = key;
    source.path = path;
    source.variant = variant;
    source.source_hash = hash;
    source.source_size = file_bytes;
    // The whole image is one unit, however many parts it was cut into: three tiles make one unit
    // with three parts.
    source.units.push_back(TranscribeUnit{std::move(prepared.parts), std::nullopt});
    source.task_kind = TaskEntryKind::ImageRead;
    source.kind = DerivedKind::Image;
    std::string text = co_await vision_->transcribe(run, chat_id, call_id, std::move(source));
    co_return text;
}

awaitable<std::string> ToolImageRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;
    const auto chat_id = sessions_->chat_id(run->req_id);
    if (!chat_id) fail(fmt::format("unknown req_id: {}", run->req_id));
    const std::vector<std::string> targets = resolve_targets(args);
    const bool refresh = args.refresh.value_or(false);
    WrapItems items;
    for (const auto& target : targets) {
        // Thrown outside the try blocks below, so it leaves the loop and the items gathered so far
        // are not published.
        if (run->cancel.is_cancelled()) throw AiToolError::cancelled("image_read batch cancelled");
        const std::string head = fmt::format("===== {} =====", target);
        try {
            // Shows on the device which image is being read; a failed push is only logged and does
            // not stop the reading.
            chunks_->push_for_device(*run, call_id, std::string(kName), std::nullopt, head + "\n");
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 推送分段头失败 call_id={} error={}", call_id, loggable(e));
        }
        std::string text;
        // Both handlers turn the failure into the text of this item, so with three targets and a
        // bad second one the first and third are still transcribed.
        try {
            text = co_await read_one(run, call_id, *chat_id, target, refresh);
        } catch (const AiToolError& e) {
            text = fmt::format("<error> {}", e.text());
        } catch (const std::exception& e) {
            text = fmt::format("<error> {}", e.what());
        }
        items.push_back(WrapItem::wrap_item(head, std::move(text)));
    }
    // The content travels in the published items, so the returned string stays empty.
    publish_items(ctx, std::move(items));
    co_return std::string();
}

// The image count is filled in from kMaxImages, but the 10MB and the 90 seconds are plain text and
// need editing by hand when the limits change.
std::string ToolImageRead::description() const {
    return fmt::format(
        "读取本应用所在宿主机上的图片文件，由服务端配置的视觉模型逐行识别：保留图片中的换行和空行，非文字区域在原位置写成「[图: "
        "描述]」。结果放在 text 代码块中，不做 Markdown 解释、总结或问答。**一次最多 {} 张，超了直接报错**：识别一张要跑一次视觉"
        "模型，几秒到一分钟不等，它不是便宜的批量工具。刚生成的 Word/PDF/Excel/PPT 一律不要把每一页都转成图片再识别，也不要为此另"
        "写导出脚本：只抽封面或出问题的那一页，其余内容用 docx_read/pdf_read/xlsx_read 读文字。确实要读多张时一次传 paths 数组（"
        "顺序识别，按 ===== 路径 ===== 分段返回，单张失败不影响其余）。支持 png/jpg/jpeg/webp/gif，仅接受绝对路径，文件最大 10MB"
        "。完整结果保存为派生 Markdown，返回头部给出路径且正文只返回受控窗口；更多内容用 file_read 的 offset/limit，需要跨文件搜索"
        "用 code_search/code_semantic。同一张未变化的图片直接复用结果，refresh=true 强制重识别。长图逐片处理且每片完成即保存断点；"
        "失败或取消后再次调用会从断点继续。超过约 90 秒转后台并返回 task_id，用 task_log/task_kill/task_wait 监督。重复输出会自动"
        "终止，重新调用即可继续。用户随消息上传的图片路径位于 [Attached Images]；其中标注「已附在消息中」的图片你已能直接查看，只在"
        "需要逐行精确转写、保持原始排版或图片文字密集看不清时才用本工具，其余未附带的图片一律通过本工具读取。",
        kMaxImages);
}

// There is no "required" list, since either `path` or `paths` will do. maxItems only informs the
// model; resolve_targets enforces the limit.
kiln_agent::Value ToolImageRead::parameters() const {
    using nlohmann::json;
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "单张图片文件的绝对路径。与 paths 二选一"}}},
          {"paths",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", kMaxImages},
            {"description", fmt::format("批量读取时传数组，一次最多 {} 个，超了会被拒；与单个参数二选一", kMaxImages)}}},
          {"refresh", {{"type", "boolean"}, {"description", "true 忽略已完成的缓存结果重新识别；默认 false"}}}}},
    });
}

kiln_agent::DynamicTool ToolImageRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// Registers a copy that shares the same services through its shared pointers.
awaitable<void> ToolImageRead::start() {
    manager_->register_tool(std::make_shared<ToolImageRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolImageRead, 200, [](AppRegistry& app) {
    return std::make_shared<ToolImageRead>(app.require<ToolManager>(), app.require<DerivedStore>(),
                                           app.require<VisionTranscriber>(), app.require<ToolCallChunkPush>(),
                                           app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
