/*
 * Carries one document-writing call from arguments to finished file as a single coroutine. The
 * Markdown is loaded before the approval gate is asked, so unreadable input fails without a
 * prompt. Once the gate returns, the text is normalised, converted and read back on a staged file,
 * then committed while the path lock is held. The report, check and issues gathered on the way
 * become one answer, both returned and published.
 */
#include "ai/tools/documents/document/doc_write.hpp"

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_base.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(MarkdownConfirm, (path, source, markdown_chars))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::MarkdownConfirm);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// The reference parameters are used across suspensions, so the caller must keep them alive until
// the coroutine ends.
awaitable<std::string> write_document(const DocWriteSpec& spec, const ToolManager& manager,
                                      const ToolConflictManager& gate, DocWriteArgs args,
                                      kiln_agent::ToolContext& ctx) {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    PathGuard::ensure_writable(fs::path(std::string(utf8_util::trim(args.path))));
    std::function<std::string()> load = [&] { return args.input.load(); };
    std::string markdown = co_await runtime::blocking(load);
    const MarkdownConfirm asked = args.input.confirm(args.path);
    co_await gate.confirm_before_execute(run, *args.call_id, std::string(spec.label), asked);

    const fs::path out = resolve_output(args.path, spec.ext);
    Normalized normalized = markdown_normalize::normalize(markdown, args.input.base_dir(), spec.target);
    ConvertReport report;
    std::optional<DocCheck> check;
    {
        auto held = co_await manager.lock_path(ToolManager::local_path_key(out));
        // Converted and read back in a private folder, then moved into the
        // folder judged here: a link at the target never takes the write.
        std::function<StagedWrite()> stage = [&] { return StagedWrite::at(out); };
        const StagedWrite staged = co_await runtime::blocking(stage);
        // Only Execution errors are reworded through the staged write; other kinds leave
        // unchanged.
        std::optional<std::string> failed;
        try {
            report = co_await spec.convert(std::move(normalized.text), staged.file());
        } catch (const AiToolError& e) {
            if (e.kind() != AiToolError::Kind::Execution) throw;
            failed = staged.shown(e.text());
        }
        if (failed) throw AiToolError::execution(std::move(*failed));
        // The converter was given the staged file, so the report is pointed at the real target
        // before it is described.
        report.path = out;
        report.warnings = staged.shown(std::move(report.warnings));
        // Read back before the commit, so an exception here leaves the commit undone.
        check = co_await spec.read_back(staged.file(), out);
        std::function<void()> commit = [&] { staged.commit(); };
        co_await runtime::blocking_void(commit);
    }
    std::string text = describe_result(spec.label, report, normalized.issues, check);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

}  // namespace velmora
