#include "ai/tools/tool_base.hpp"

#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "core/id_factory.hpp"

namespace velmora {

namespace kc = kiln_core;

WrapItem WrapItem::wrap_item(std::optional<std::string> title, std::string text) {
    return WrapItem{id_factory::uuid(), std::move(title), std::move(text)};
}

void publish_items(kiln_agent::ToolContext& ctx, WrapItems items) { ctx.dispatch_result.insert(std::move(items)); }

const AiRunContext* run_context_of(const kiln_agent::ToolContext& ctx) {
    const RunContextRef* run = ctx.values.get<RunContextRef>();
    return run && *run ? run->get() : nullptr;
}

const AiRunContext& require_run_context(const kiln_agent::ToolContext& ctx) {
    if (const AiRunContext* run = run_context_of(ctx)) return *run;
    throw AiToolError::execution(kiln_agent::MissingToolContext(typeid(RunContextRef).name()).what());
}

kc::ToolExecutionError tool_failure(const AiToolError& e) {
    std::string feedback =
        e.kind() == AiToolError::Kind::Denied ? e.display() : std::string("the tool failed: ") + e.text();
    return kc::ToolExecutionError(kc::ToolErrorKind::Other, e.display())
        .with_source(std::make_shared<const AiToolError>(e))
        .with_model_feedback(std::move(feedback));
}

bool ToolBase::dedup_in_run() const { return tool_row(tool_id()).has(kDedupInRun); }
bool ToolBase::supersedes_in_run() const { return tool_row(tool_id()).has(kSupersedesInRun); }
bool ToolBase::long_running() const { return tool_row(tool_id()).has(kLongRunning); }
bool ToolBase::read_only() const { return tool_row(tool_id()).has(kReadOnly); }
bool ToolBase::deferred() const { return tool_row(tool_id()).has(kDeferred); }
std::span<const std::uint8_t> ToolBase::domains() const { return tool_row(tool_id()).domains; }
std::uint64_t ToolBase::max_result_tokens() const { return tool_row(tool_id()).max_result_tokens; }

kiln_agent::DynamicTool::Schema ToolBase::schema_once(const std::function<kiln_agent::Value()>& build) const {
    std::lock_guard lock(schema_.mu);
    if (!schema_.schema) schema_.schema = std::make_shared<const kiln_agent::Value>(build());
    return schema_.schema;
}

bool ToolBase::serves(std::uint8_t domain) const {
    for (auto d : domains()) {
        if (d == domain) return true;
    }
    return false;
}

}  // namespace velmora
