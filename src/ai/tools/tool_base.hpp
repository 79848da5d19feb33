// The contract of every built-in assistant tool: its identity, per-request
// hooks, behaviour flags, agent domains, output budget and its form as a
// dynamic tool of the run driver (through the output wrapper). Tool bodies
// publish their output as a list of `WrapItem`s in the call's dispatch result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/ai_tool_id.hpp"
#include "core/ai_tool_error.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {

class AiRunContext;
class ToolCallDonePush;

// The done-push service a wrapped tool reports finished calls to; none for
// wrappers that never report.
using DonePushRef = std::shared_ptr<const ToolCallDonePush>;

// One output item of a tool call.
struct WrapItem {
    std::string id;
    std::optional<std::string> title;
    std::string text;

    // An item with a fresh row id.
    static WrapItem wrap_item(std::optional<std::string> title, std::string text);
};
using WrapItems = std::vector<WrapItem>;

// Stores `items` as the call's output list, replacing an earlier one.
void publish_items(kiln_agent::ToolContext& ctx, WrapItems items);

// The run's context in a tool call's shared values, as the completion loop puts it there.
using RunContextRef = std::shared_ptr<AiRunContext>;
const AiRunContext* run_context_of(const kiln_agent::ToolContext& ctx);
// The run context or the run driver's missing-context failure (as an execution error).
const AiRunContext& require_run_context(const kiln_agent::ToolContext& ctx);

// How an `AiToolError` reaches the model: a refusal as its display text so the
// model does not work around it, any other failure as "the tool failed: " and
// its text; the message keeps the display text.
kiln_core::ToolExecutionError tool_failure(const AiToolError& e);

class ToolBase {
public:
    virtual ~ToolBase() = default;

    virtual std::int16_t tool_id() const = 0;
    virtual void on_stop(const std::string& req_id) const {}
    virtual void on_start(const std::string& req_id) const {}
    // The flags, domains and budget default to the tool's catalogue row.
    virtual bool dedup_in_run() const;
    virtual bool supersedes_in_run() const;
    virtual bool long_running() const;
    virtual bool read_only() const;
    virtual bool deferred() const;
    virtual bool platform_supported() const { return true; }
    virtual std::span<const std::uint8_t> domains() const;
    virtual std::uint64_t max_result_tokens() const;
    // The wrapped dynamic tool of a copy of this tool.
    virtual kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const = 0;
    // Whether its description follows what the process learns while the tool
    // stays registered: the kept tool sets wrap such a tool afresh each time.
    virtual bool description_varies() const { return false; }
    // The description its wrapped form offers. A tool whose description
    // varies says it without being wrapped: catalogues read it per request.
    virtual std::string offered_description() const { return as_kiln_tool(nullptr).description(); }
    virtual kiln_agent::DynamicTool as_gated_tool() const { return as_kiln_tool(nullptr); }

    // The wire name: the text form of `tool_id`.
    std::string_view wire_name() const { return AiToolId::as_str(tool_id()); }
    bool serves(std::uint8_t domain) const;
    // The parameter schema, built at the first request and shared by every
    // later one: a registered tool's schema never changes.
    kiln_agent::DynamicTool::Schema schema_once(const std::function<kiln_agent::Value()>& build) const;

private:
    // A copy of a tool (a variant of it, say) builds its own.
    struct SchemaSlot {
        SchemaSlot() = default;
        SchemaSlot(const SchemaSlot&) {}
        SchemaSlot& operator=(const SchemaSlot&) { return *this; }
        std::mutex mu;
        kiln_agent::DynamicTool::Schema schema;
    };
    mutable SchemaSlot schema_;
};

using ToolRef = std::shared_ptr<ToolBase>;
using ToolList = std::vector<ToolRef>;
// Wrapped tools as a tool server shares them.
using SharedTools = std::vector<std::shared_ptr<const kiln_agent::DynamicTool>>;

// A typed tool body (static `kName`, type `Args`, `description()`,
// `parameters()`, `call(Args, ToolContext&)` giving text or throwing
// `AiToolError`) as an erased tool of the run driver. Argument-decoding
// failures keep their own text for the model.
template <class T>
class BuiltinErased final : public kiln_agent::ErasedTool {
public:
    explicit BuiltinErased(T tool) : tool_(std::move(tool)) {}
    std::string name() const override { return std::string(T::kName); }
    std::string description() const override { return tool_.description(); }
    kiln_agent::Value parameters() const override { return tool_.parameters(); }
    boost::asio::awaitable<kiln_agent::ToolOutcome> execute(std::string args,
                                                           kiln_agent::ToolContext& ctx) const override {
        using kiln_agent::ToolOutcome;
        typename T::Args parsed;
        try {
            parsed = kiln_agent::parse_tool_args<typename T::Args>(args);
        } catch (const kiln_core::ToolExecutionError& e) {
            co_return ToolOutcome::failed(e);
        }
        std::optional<ToolOutcome> failure;
        try {
            std::string text = co_await tool_.call(std::move(parsed), ctx);
            co_return ToolOutcome::success(kiln_core::ToolOutput::text(std::move(text)));
        } catch (const AiToolError& e) {
            failure = ToolOutcome::failed(tool_failure(e));
        } catch (const std::exception& e) {
            failure = kiln_agent::detail::outcome_of_failure(e);
        }
        co_return std::move(*failure);
    }

private:
    T tool_;
};

}  // namespace velmora
