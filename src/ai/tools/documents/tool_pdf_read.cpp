/*
 * Reads PDF files either from their text layer or by sending rendered pages to a vision model.
 * Each file first goes the text route unless layout is requested; when the extracted text is too
 * short for the number of pages, the same call switches to vision. Both routes look in the derived
 * store first, by path key, variant and content stamp, and the two variants keep their texts
 * apart. The text route saves the whole document and returns a window of pages, while the vision
 * route returns its full text. File reading, extraction and rendering run through
 * runtime::blocking.
 */
#include "ai/tools/documents/tool_pdf_read.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/document/read_in_turn.hpp"
#include "ai/tools/documents/pdf/pdf_text.hpp"
#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/images/image/vision_transcriber.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(PdfReadSpec, (path, offset, limit))
VELMORA_JSON(ToolPdfReadArgs, (path, offset, limit, refresh, layout, files, internal_call_id))
VELMORA_JSON_OPTIONS(ToolPdfReadArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::PdfReadSpec);
VELMORA_JSON_IMPL(velmora::ToolPdfReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Result of the blocking load, in one of three states: error is set; near_empty is set with the
// counts that explain it; or doc and content are both filled. read_one() tests them in that order
// before using doc.
struct Loaded {
    std::optional<Derived> doc;
    std::string content;
    bool near_empty = false;
    std::uint64_t pages = 0;
    std::uint64_t chars = 0;
    std::optional<std::string> error;
};

}  // namespace

// A non-empty files list wins over the single path, whose offset and limit then go unused. refresh
// and layout aren't part of a spec: read_one() takes them from the arguments for each file.
std::vector<PdfReadSpec> ToolPdfRead::resolve_specs(const Args& args) {
    if (args.files && !args.files->empty()) {
        if (args.files->size() > kMaxFiles) fail(fmt::format("too many files: {} exceeds {}", args.files->size(), kMaxFiles));
        return *args.files;
    }
    if (args.path && !utf8_util::trim(*args.path).empty()) return {PdfReadSpec{*args.path, args.offset, args.limit}};
    fail("path is empty (single file), or pass files=[...] for batch");
}

// Vision route. The caller must have checked that args.internal_call_id is set, since it is
// dereferenced below. why says what led here and opens the message if the vision settings can't be
// read.
awaitable<std::string> ToolPdfRead::read_layout(const fs::path& path, const Args& args, const std::string& chat_id,
                                                const RunContextRef& run, const std::string& why) const {
    const std::string shown = path.string();
    std::function<std::optional<std::string>(std::string&)> read = [&](std::string& error) {
        return local_file::read_capped(path, kMaxBytes, error);
    };
    std::string error;
    auto bytes = co_await runtime::blocking([&] { return read(error); });
    if (!bytes) fail(fmt::format("read {}: {}", shown, error));
    // Made from the content rather than the file time, so an edited file no longer matches its
    // saved text, while an untouched one does.
    const std::string stamp = hex_digest(*bytes, 16);
    const std::string key = DerivedStore::file_key(path);
    const std::string label(kLayoutLabel);
    // The label sets the variant, which keeps this text from being mistaken for the text layer of
    // the same file and stamp.
    const std::string variant = DerivedStore::variant_of(label);
    fs::path root;
    try {
        root = DerivedStore::root();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    // The lookup comes before the test for a transcriber, so a saved transcription can be returned
    // even when vision isn't available.
    if (auto found = store_->lookup(key, variant, stamp, args.refresh.value_or(false))) {
        std::string content;
        try {
            content = DerivedStore::read_content(*found);
        } catch (const std::exception& e) {
            fail(fmt::format("read {}: {}", found->md_path.string(), e.what()));
        }
        spdlog::info("[ai] 命中版面识别缓存 path={} derived={} lines={}", shown, found->md_path.string(), found->meta.lines);
        co_await store_->record_material(chat_id, *found);
        // Returns the whole transcription: offset and limit apply to the text route alone.
        co_return fmt::format("{}\n\n{}", found->header(root), content);
    }
    // A tool built without the transcriber (no vision at all) answers instead of reading through nothing.
    if (!vision_) fail("vision transcription is not available");
    // The settings are read before rendering, because the page images are prepared with options
    // taken from them.
    std::optional<entity::config::Model> config;
    std::optional<std::string> unread;
    try {
        config = co_await vision_->select_vision_config();
    } catch (const AiToolError& e) {
        unread = e.text();
    } catch (const std::exception& e) {
        unread = e.what();
    }
    if (unread) fail(fmt::format("{}, but the vision settings could not be read: {}", why, *unread));
    const PrepareOptions options = VisionTranscriber::prepare_options(*config);
    // Noted now because the bytes are released before the source description below needs their
    // size.
    const std::uint64_t size = bytes->size();
    std::function<pdf_text::Rendered()> render = [&] {
        return pdf_text::render_pages_from(*bytes, kLayoutPages, options);
    };
    pdf_text::Rendered rendered = co_await runtime::blocking(render);
    // Frees the file, up to kMaxBytes, before the long transcription. This must stay after the
    // rendering, which reads the same buffer by reference.
    bytes.reset();
    spdlog::info("[ai] 渲染页面送视觉识别 path={} pages={} rendered={}", shown, rendered.total_pages, rendered.pages.size());
    TranscribeSource source;
    source.key = key;
    // Key, variant and stamp are the same values as in the lookup above. If they differed, a later
    // call couldn't find what this one had saved.
    source.path = path;
    source.variant = variant;
    source.source_hash = stamp;
    source.question = label;
    source.source_size = size;
    source.task_kind = TaskEntryKind::PdfRead;
    source.kind = DerivedKind::Pdf;
    // One unit per rendered page, with the images moved rather than copied.
    for (auto& page : rendered.pages) source.units.push_back(TranscribeUnit{std::move(page.parts), std::move(page.label)});
    std::string text = co_await vision_->transcribe(run, chat_id, *args.internal_call_id, std::move(source));
    // Pages beyond kLayoutPages were never rendered, so the reader is told that the text is
    // incomplete.
    if (rendered.total_pages > kLayoutPages) {
        text += fmt::format("\n\n[pdf_read] 该 PDF 共 {} 页, 版面识别只处理了前 {} 页; 更多页请拆分文件后再读。",
                            rendered.total_pages, kLayoutPages);
    }
    co_return text;
}

awaitable<std::string> ToolPdfRead::read_one(const PdfReadSpec& spec, const Args& args, const std::string& chat_id,
                                             const RunContextRef& run) const {
    const fs::path path = pdf_text::resolve_pdf_path(spec.path);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) fail(ec.message());
    const std::string too_large = fmt::format("file too large (max {} bytes): {}", kMaxBytes, spec.path);
    // Turns away an oversized file before its content is read.
    if (size > kMaxBytes) fail(too_large);
    if (args.layout.value_or(false)) {
        // Checked here, before read_layout() dereferences it. The text route works without the id.
        if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
        std::string text = co_await read_layout(path, args, chat_id, run, "layout=true reads the pages by vision transcription");
        co_return text;
    }

    // Converts the page number from 1-based to 0-based: 3 becomes 2, while 1, 0 and an unset
    // offset all mean the first page.
    const std::uint64_t first = spec.offset && *spec.offset > 1 ? *spec.offset - 1 : 0;
    const std::uint64_t count = std::min(spec.limit.value_or(kWindow), kMaxWindow);
    const bool refresh = args.refresh.value_or(false);
    const std::string shown = spec.path;

    // Runs through runtime::blocking and captures locals by reference, which holds because it is
    // awaited below. Expected failures come back in Loaded::error and are raised by the coroutine.
    std::function<Loaded()> load = [&]() -> Loaded {
        Loaded out;
        std::string error;
        // The cap holds while reading too: the file may have grown since its size was read.
        auto bytes = local_file::read_capped(path, kMaxBytes, error);
        if (!bytes) {
            out.error = fmt::format("read {}: {}", shown, error);
            return out;
        }
        if (bytes->size() > kMaxBytes) {
            out.error = too_large;
            return out;
        }
        const std::string stamp = hex_digest(*bytes, 16);
        const std::string key = DerivedStore::file_key(path);
        // No label here: this is the variant for the plain text layer.
        const std::string variant = DerivedStore::variant_of(std::nullopt);
        try {
            if (auto found = store_->lookup(key, variant, stamp, refresh)) {
                try {
                    out.content = DerivedStore::read_content(*found);
                } catch (const std::exception& e) {
                    out.error = fmt::format("read {}: {}", found->md_path.string(), e.what());
                    return out;
                }
                out.doc = std::move(found);
                return out;
            }
            // Extracts from the first page up to kMaxPages whatever window was asked for, so that
            // the saved text can serve later windows.
            auto extract = pdf_text::extract_text_from(*bytes, 0, kMaxPages);
            out.pages = extract.total_pages;
            out.chars = extract.chars;
            // Fewer than 20 characters a page on average counts as having no text layer: 90
            // characters on 5 pages do, 100 don't. The page count is capped because no more than
            // kMaxPages were extracted. A document with no pages isn't sent to vision.
            if (out.pages > 0 && out.chars < 20 * std::min(out.pages, kMaxPages)) {
                out.near_empty = true;
                // Leaves before save(), so the scant text isn't stored as this file's text layer.
                return out;
            }
            DerivedInput input;
            input.kind = DerivedKind::Pdf;
            // File names are arbitrary bytes on Linux, so the path is made valid UTF-8 before it
            // is stored.
            input.source = utf8_util::to_lossy(path.native());
            input.source_hash = stamp;
            input.source_size = bytes->size();
            // Copied, not moved, because the same text is moved into the result after the save.
            input.content = extract.text;
            out.doc = store_->save(key, variant, std::move(input));
            out.content = std::move(extract.text);
        } catch (const AiToolError& e) {
            out.error = e.text();
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    };
    Loaded loaded = co_await runtime::blocking(load);
    if (loaded.error) fail(*loaded.error);
    // Falls back to vision within the same call. A transcription saved earlier is still found
    // there by its own variant.
    if (loaded.near_empty) {
        spdlog::info("[ai] 文字层几乎为空, 改走视觉版面转写 path={} pages={} chars={}", shown, loaded.pages,
                     loaded.chars);
        if (!args.internal_call_id) {
            fail("this PDF has no text layer and needs vision transcription, but the internal_call_id of the tool "
                 "call is missing");
        }
        const std::string why = fmt::format(
            "the text layer of this PDF is too short to read ({} characters on {} page{}), so its pages go to vision "
            "transcription",
            loaded.chars, loaded.pages, loaded.pages == 1 ? "" : "s");
        std::string text = co_await read_layout(path, args, chat_id, run, why);
        co_return text;
    }
    co_await store_->record_material(chat_id, *loaded.doc);
    const fs::path root = DerivedStore::root();
    // The window is cut from the full text by page, so a saved document and a fresh one give the
    // same pages.
    const auto window = pdf_text::window_from_full(loaded.content, first, count);
    co_return fmt::format("{}\n\n{}", loaded.doc->header(root), window.text);
}

awaitable<std::string> ToolPdfRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    // Called for its check alone; the shared reference fetched next is what the transcription
    // needs.
    require_run_context(ctx);
    const RunContextRef run = *ctx.values.get<RunContextRef>();
    const auto chat_id = sessions_->chat_id(run->req_id);
    // A known chat is required here, because both routes record their material under its id.
    if (!chat_id) fail(fmt::format("unknown req_id: {}", run->req_id));
    const std::vector<PdfReadSpec> specs = resolve_specs(args);
    // Captures args and run by reference; the batch is awaited here, so they outlive each read.
    auto one = [&](const PdfReadSpec& spec) { return read_one(spec, args, *chat_id, run); };
    const AiToolError cancelled = AiToolError::execution("pdf_read batch cancelled");
    WrapItems items = co_await read_in_turn(specs, run->cancel, cancelled, one);
    publish_items(ctx, std::move(items));
    // Empty because publish_items() has already delivered the output.
    co_return std::string();
}

// The size, page and file limits in this text are typed in by hand, so a change to the matching
// constants has to be repeated here and in parameters().
std::string ToolPdfRead::description() const {
    return "读取本应用所在宿主机上的 PDF 文件。仅接受 .pdf 后缀、绝对路径；文件最大 32MB。要读多份 PDF 时一次传 files "
           "数组（最多 8 个，每项可各自指定 offset/limit，顺序读取，按 ===== 路径 ===== 分段返回，单个失败不影响其余），"
           "不要一个个来回调用。默认提取文字层：每页一个 --- page N --- 标记，页内文字放在 text "
           "代码块里逐行原样保留（PDF 里怎么换行就怎么换行）；可用 offset（从 1 起的页码）与 limit（默认 10 页，上限 50 "
           "页）分页读取。首次读取会把整份保存为 Markdown 全文（返回开头给出路径），之后翻页、用 code_search/code_semantic "
           "找内容直接对那个路径操作；文件内容变了自动重新解析，也可传 refresh=true "
           "强制。文字层抽不出字（扫描件、图片型 PDF）时会自动把每页渲染成图交给视觉模型按版面 1:1 识别，结果与 image_read "
           "相同格式（每页 --- page N --- 加 text 代码块，同一行内容仍在同一行）；表格、多栏等版面复杂、文字层读出来错乱时，"
           "可传 layout=true 主动走视觉识别。视觉识别最多处理前 40 页，每页完成即落盘、失败或打断后重新调用从断点继续；超过约 "
           "90 秒会转后台并返回 task_id（task_log 看进度、task_kill 打断、task_wait 等结果）。首次调用会自动下载 pdfium 引擎。";
}

kiln_agent::Value ToolPdfRead::parameters() const {
    using nlohmann::json;
    // Neither path nor files is marked as required, since either will do; resolve_specs() enforces
    // that one is given.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "单个 PDF 文件的绝对路径。与 files 二选一"}}},
          {"offset", {{"type", "integer"}, {"description", "起始页码，从 1 开始；不传则从第 1 页开始（文字层模式）"}}},
          {"limit", {{"type", "integer"}, {"description", "最多读取的页数；不传则读 10 页，上限 50 页（文字层模式）"}}},
          {"files",
           {{"type", "array"},
            {"maxItems", 8},
            {"description", "批量读取时传数组，最多 8 个；与单个参数二选一。refresh/layout 对每个文件同样生效"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "PDF 文件的绝对路径"}}},
                {"offset", {{"type", "integer"}, {"description", "起始页码，从 1 开始"}}},
                {"limit", {{"type", "integer"}, {"description", "最多读取的页数，默认 10，上限 50"}}}}},
              {"required", {"path"}}}}}},
          {"refresh", {{"type", "boolean"}, {"description", "true 忽略已保存的全文重新解析；默认 false"}}},
          {"layout",
           {{"type", "boolean"},
            {"description", "true 不用文字层，把每页渲染成图交给视觉模型按版面转写；默认 false，扫描件会自动走这条路"}}}}},
    });
}

kiln_agent::DynamicTool ToolPdfRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolPdfRead::start() {
    // The registered copy shares the store, transcriber and sessions with this object.
    manager_->register_tool(std::make_shared<ToolPdfRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolPdfRead, 200, [](AppRegistry& app) {
    return std::make_shared<ToolPdfRead>(app.require<ToolManager>(), app.require<DerivedStore>(),
                                         app.require<VisionTranscriber>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
