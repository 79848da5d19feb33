// "code_map" and "code_symbol": the structure map of a local tree, and the
// definitions of one symbol with their same-file references, both drawn from
// the code index's definitions of the configured folders covering the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;
class CodeIndex;
class ConfigService;

struct ToolCodeMapArgs {
    std::string root;
    std::optional<std::string> focus;
    std::optional<std::uint64_t> max_tokens;
};

struct ToolCodeSymbolArgs {
    std::string root;
    std::string name;
    std::optional<std::string> kind;
    std::optional<std::uint64_t> offset;
};

// What both tools share: the index, the settings and the registry.
struct CodeIndexTools {
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<const CodeIndex> index;
    std::shared_ptr<const ConfigService> config;

    // The root's base folders: the configured ones that cover it, else the root.
    boost::asio::awaitable<std::vector<std::filesystem::path>> bases_for(const std::filesystem::path& root) const;
};

class ToolCodeMap : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "code_map";
    static constexpr std::int16_t kId = 24;
    static constexpr std::uint64_t kMaxBudget = 4096;
    using Args = ToolCodeMapArgs;

    explicit ToolCodeMap(CodeIndexTools parts) : parts_(std::move(parts)) {}
    std::string_view name() const override { return "ToolCodeMap"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    CodeIndexTools parts_;
};

class ToolCodeSymbol : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "code_symbol";
    static constexpr std::int16_t kId = 26;
    using Args = ToolCodeSymbolArgs;

    explicit ToolCodeSymbol(CodeIndexTools parts) : parts_(std::move(parts)) {}
    std::string_view name() const override { return "ToolCodeSymbol"; }
    boost::asio::awaitable<void> start() override;
    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    CodeIndexTools parts_;
};

}  // namespace velmora
