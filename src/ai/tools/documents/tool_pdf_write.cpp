/*
 * Turns Markdown into a PDF on this machine by filling in the format-specific parts of a shared
 * document writer. call() passes write_document two callbacks, one that converts and one that
 * reads the result back, along with the path, the Markdown input and the call id. start()
 * registers a copy of the tool with the manager, and as_kiln_tool() wraps it for the agent
 * library.
 */
#include "ai/tools/documents/tool_pdf_write.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/documents/document/doc_write.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// The call id travels as "__internal_call_id" and is absent from parameters(), so the schema does
// not mention it.
VELMORA_JSON(ToolPdfWriteArgs, (path, source, markdown, internal_call_id))
VELMORA_JSON_OPTIONS(ToolPdfWriteArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolPdfWriteArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Runs check_pdf off the coroutine's thread. Exceptions are caught inside the job and become an
// empty result plus a log line, so an unreadable PDF does not fail the call here. `pdf` is the
// file opened, `shown` the path named in the log.
awaitable<std::optional<DocCheck>> ToolPdfWrite::read_back(fs::path pdf, fs::path shown) {
    std::string error;
    std::function<std::optional<DocCheck>()> check = [&]() -> std::optional<DocCheck> {
        try {
            return check_pdf(pdf);
        } catch (const AiToolError& e) {
            error = e.text();
        } catch (const std::exception& e) {
            error = e.what();
        }
        return std::nullopt;
    };
    std::optional<DocCheck> out = co_await runtime::blocking(check);
    if (!out) spdlog::warn("[ai] 回读失败 path={} error={}", shown.string(), error);
    co_return out;
}

awaitable<std::string> ToolPdfWrite::call(Args args, kiln_agent::ToolContext& ctx) const {
    // `spec` stays in this coroutine's frame until write_document has finished.
    const DocWriteSpec spec{
        kName, "pdf", PageBreakTarget::Pdf,
        [this](std::string markdown, fs::path out) { return converter_->markdown_to_pdf(std::move(markdown), out); },
        [](fs::path out, fs::path shown) { return read_back(std::move(out), std::move(shown)); }};
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    DocWriteArgs write{std::move(args.path), MarkdownInput{args.source, args.markdown}, std::move(args.internal_call_id)};
    co_return co_await write_document(spec, *manager_, *gate_, std::move(write), ctx);
}

std::string ToolPdfWrite::description() const {
    return "把 Markdown 用 pandoc + weasyprint 排版成 .pdf 写到本应用所在宿主机（A4，自动分页，中日韩用本机字体），"
           "适合文字型文档的快捷导出。Markdown 必须是可交付成品：标题层级、摘要或结论、分段、表格，不要无结构粘贴。"
           "内容来源二选一：source 传一个已有 Markdown 文件的绝对路径（推荐，例如 image_read/pdf_read 等保存的派生 md 或你用 "
           "file_write 写好的 md，不要把文件内容抄进参数），或 markdown 直接传文本。标题、段落、换行、列表、引用、表格、"
           "代码块都按 Markdown 结构排版。需要自定义版式、合并/拆分/加水印或修改已有 PDF 时，改用 script_run 写脚本"
           "（pdf-lib 或 reportlab/pypdf）。首次使用会自动下载 pandoc（几十 MB，可能要等一会）。执行前会请求用户确认，"
           "成功后覆盖目标文件。";
}

kiln_agent::Value ToolPdfWrite::parameters() const {
    using nlohmann::json;
    // `required` lists just the path, because source and markdown are alternatives and a plain
    // list cannot say "one of the two".
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"markdown", {{"type", "string"}, {"description", "直接给出的 Markdown 文本，没有现成文件时才用"}}},
          {"path", {{"type", "string"}, {"description", "输出 .pdf 文件的绝对路径"}}},
          {"source", {{"type", "string"}, {"description", "Markdown 源文件的绝对路径，与 markdown 二选一，优先用这个"}}}}},
        {"required", {"path"}},
    });
}

kiln_agent::DynamicTool ToolPdfWrite::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolPdfWrite::start() {
    // The registered copy shares the manager, converter and gate through its shared pointers.
    manager_->register_tool(std::make_shared<ToolPdfWrite>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolPdfWrite, 200, [](AppRegistry& app) {
    return std::make_shared<ToolPdfWrite>(app.require<ToolManager>(), app.require<PandocConverter>(),
                                          app.require<ToolConflictManager>());
});

}  // namespace velmora
