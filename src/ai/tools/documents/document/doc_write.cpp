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
        report = co_await spec.convert(std::move(normalized.text), out);
        check = co_await spec.read_back(out);
    }
    std::string text = describe_result(spec.label, report, normalized.issues, check);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

}  // namespace velmora
