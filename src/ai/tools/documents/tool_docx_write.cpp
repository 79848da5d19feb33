/*
 * Exports Markdown to a .docx file through pandoc and checks the result by converting it back. The
 * call only assembles a spec with two callbacks, one that writes the document and one that reads
 * it back, and passes it with the arguments to the shared write_document(). The read-back is
 * advisory: if the conversion fails with a tool error, a warning is logged and no check is
 * returned.
 */
#include "ai/tools/documents/tool_docx_write.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/tools/documents/document/doc_write.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolDocxWriteArgs, (path, source, markdown, internal_call_id))
VELMORA_JSON_OPTIONS(ToolDocxWriteArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolDocxWriteArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Removes the folder when the scope ends, by return or by exception. The error code overload is
// used so that a failed removal doesn't throw from the destructor.
struct RemoveTree {
    fs::path path;
    ~RemoveTree() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

// Paths are taken by value because the coroutine may suspend and outlive its caller's arguments.
// docx is the file to read, while shown only appears in the log.
awaitable<std::optional<DocCheck>> ToolDocxWrite::read_back(fs::path docx, fs::path shown) const {
    // Beside the file, in the writer's private folder: the media pandoc
    // extracts goes nowhere a link could point elsewhere.
    const fs::path folder = docx.parent_path() / fmt::format(".read-back-{}", id_factory::uuid());
    std::optional<std::string> error;
    std::optional<DocCheck> check;
    // mkdir with mode 0700 fails if the name already exists, so success means that this call made
    // the folder, open to its owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        error = fmt::format("create {}: {}", folder.string(), std::error_code(errno, std::generic_category()).message());
    } else {
        // Declared only after mkdir has succeeded, so nothing is deleted that this call didn't
        // create. It stays in scope across the conversion, which writes its media there.
        const RemoveTree remove{folder};
        try {
            // Only tool errors become a missing check. Other exceptions leave the coroutine, after
            // the folder has been removed.
            check = inspect_markdown(co_await converter_->docx_to_markdown(docx, folder));
        } catch (const AiToolError& e) {
            error = e.text();
        }
    }
    if (error) spdlog::warn("[ai] 回读失败 path={} error={}", shown.string(), *error);
    co_return check;
}

awaitable<std::string> ToolDocxWrite::call(Args args, kiln_agent::ToolContext& ctx) const {
    // The callbacks capture this and the spec is a local, so both must last until write_document()
    // finishes; awaiting it here ensures that.
    const DocWriteSpec spec{
        kName, "docx", PageBreakTarget::Docx,
        [this](std::string markdown, fs::path out) { return converter_->markdown_to_docx(std::move(markdown), out); },
        [this](fs::path out, fs::path shown) { return read_back(std::move(out), std::move(shown)); }};
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    DocWriteArgs write{std::move(args.path), MarkdownInput{args.source, args.markdown}, std::move(args.internal_call_id)};
    co_return co_await write_document(spec, *manager_, *gate_, std::move(write), ctx);
}

std::string ToolDocxWrite::description() const {
    return "把 Markdown 用 pandoc 转成 .docx 写到本应用所在宿主机，适合文字型文档（方案、报告、试卷、转写稿）的快捷导出。"
           "Markdown 必须是可交付成品：标题层级、摘要或结论、分段、表格，不要无结构粘贴。内容来源二选一：source "
           "传一个已有 Markdown 文件的绝对路径（推荐，例如 image_read/pdf_read 等保存的派生 md 或你用 file_write 写好的 "
           "md，不要把文件内容抄进参数），或 markdown 直接传文本。标题、段落、换行、列表、引用、表格、代码块、图片链接都按 "
           "Markdown 结构转换成真正的 Word 样式。需要封面、页眉页脚、分栏、指定字体字号等版式控制，或要修改已有 docx "
           "时，改用 script_run 写脚本（docx 或 python-docx）。首次使用会自动下载 pandoc（几十 MB，可能要等一会）。"
           "执行前会请求用户确认，成功后覆盖目标文件。";
}

kiln_agent::Value ToolDocxWrite::parameters() const {
    using nlohmann::json;
    // Only path is required: source and markdown are alternatives, which the schema states in
    // words alone. The internal call id is parsed from the arguments but not listed here.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "输出 .docx 文件的绝对路径"}}},
          {"source", {{"type", "string"}, {"description", "Markdown 源文件的绝对路径，与 markdown 二选一，优先用这个"}}},
          {"markdown", {{"type", "string"}, {"description", "直接给出的 Markdown 文本，没有现成文件时才用"}}}}},
        {"required", {"path"}},
    });
}

kiln_agent::DynamicTool ToolDocxWrite::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDocxWrite::start() {
    // Registers a copy, which shares the manager, converter and gate with this object.
    manager_->register_tool(std::make_shared<ToolDocxWrite>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDocxWrite, 200, [](AppRegistry& app) {
    return std::make_shared<ToolDocxWrite>(app.require<ToolManager>(), app.require<PandocConverter>(),
                                           app.require<ToolConflictManager>());
});

}  // namespace velmora
