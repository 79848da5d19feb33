// The output wrapper: turns a tool into a dynamic tool of the run driver
// whose executor runs the tool, takes the items it published, holds them
// within the tool's token budget (spilling clamped items of long-running tools
// to overflow files), reports the finished call and gives the model one text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ai/tools/tool_base.hpp"

namespace velmora {

struct ToolBaseOutWrap {
    static constexpr std::string_view kOutputsFolder = "outputs";
    static constexpr std::string_view kReadBackHint = "用 output_read 传该 id 查阅全文，禁止用相同参数重跑";
    static constexpr std::string_view kNarrowHint = "缩小本工具参数取被省略段，无 truncated id";

    // Wraps a typed tool body; `spill` is its long-running flag.
    template <class T>
    static kiln_agent::DynamicTool wrap(T tool, std::uint64_t max_result_tokens, DonePushRef done, bool spill) {
        auto parameters = std::make_shared<const kiln_agent::Value>(tool.parameters());
        return wrap(std::move(tool), std::move(parameters), max_result_tokens, std::move(done), spill);
    }
    // The same with its schema already built.
    template <class T>
    static kiln_agent::DynamicTool wrap(T tool, kiln_agent::DynamicTool::Schema parameters, std::uint64_t max_result_tokens,
                                        DonePushRef done, bool spill) {
        std::string name(T::kName);
        std::string description = tool.description();
        auto erased = std::make_shared<const BuiltinErased<T>>(std::move(tool));
        return build(std::move(name), std::move(description), std::move(parameters), std::move(erased),
                     max_result_tokens, std::move(done), spill);
    }
    // Wraps a tool of an external tool server; it never spills.
    static kiln_agent::DynamicTool wrap(kiln_agent::DynamicTool tool, std::uint64_t max_result_tokens, DonePushRef done);

    // The item list as the model's text, or a failure of kind other.
    static std::string gate_items(const WrapItems& items, std::uint64_t budget,
                                  std::optional<std::filesystem::path> spill_dir, bool spill);
    // The same, asking for the spill folder only once an item overflows.
    static std::string gate_items(const WrapItems& items, std::uint64_t budget,
                                  const std::function<std::optional<std::filesystem::path>()>& spill_dir, bool spill);
    static std::string render_item(const std::optional<std::string>& title, std::string_view text,
                                   const std::optional<std::string>& receipt_id);
    // The chat's "outputs" folder of the call's run; none without a run or chat.
    static std::optional<std::filesystem::path> spill_dir(const kiln_agent::ToolContext& ctx);
    // Reports the finished call when the context has a run and the arguments a text call id.
    static void push_done(const ToolCallDonePush& done, const kiln_agent::Value& args,
                          const kiln_agent::ToolContext& ctx, const std::string& text);

private:
    static kiln_agent::DynamicTool build(std::string name, std::string description, kiln_agent::DynamicTool::Schema parameters,
                                         std::shared_ptr<const kiln_agent::ErasedTool> tool,
                                         std::uint64_t max_result_tokens, DonePushRef done, bool spill);
};

// The common `as_kiln_tool` of a built-in tool whose body is `T`: its own
// budget and long-running flag.
template <class T>
kiln_agent::DynamicTool wrap_builtin(const T& tool, const ToolBase& base, DonePushRef done) {
    auto schema = base.schema_once([&tool] { return tool.parameters(); });
    return ToolBaseOutWrap::wrap(tool, std::move(schema), base.max_result_tokens(), std::move(done), base.long_running());
}

}  // namespace velmora
