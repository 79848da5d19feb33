#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/agent/role_output.hpp"
#include "ai/agent/role_prompts.hpp"
#include "ai/memory/chat_item_format.hpp"
#include "ai/provide/provide_factory.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

std::vector<kiln_agent::DynamicTool> AgentSupervise::build_tools() const {
    return tools_ ? tools_->build_tools() : std::vector<kiln_agent::DynamicTool>{};
}

kiln_agent::Agent AgentSupervise::build_ai_agent(const entity::ai_provide::Model& row) const {
    // Built once: the preamble lists the very tools the agent gets.
    auto tools = build_tools();
    std::vector<std::string> lines;
    for (const auto& t : tools) lines.push_back(fmt::format("- {}: {}", t.name(), t.description()));
    const std::string preamble = prompts::render(prompts::supervise_prompt(), {{"shell_tools", fmt::format("{}", fmt::join(lines, "\n"))},
                                                                               {"tool_list", "shell_process_list"},
                                                                               {"tool_log", "shell_process_log"},
                                                                               {"tool_kill", "shell_process_kill"}});
    return ProvideFactory::build_agent_without_thinking(row, preamble, std::move(tools));
}

std::string AgentSupervise::build_user_prompt(const ShellProcessView& entry, std::string_view terminal_kind,
                                              std::uint64_t round, std::size_t seen_bytes, std::size_t tail_lines,
                                              std::string_view user_text, const std::optional<std::string>& goal) {
    const std::string output = entry.output();
    // Characters from the first boundary at or after what was already seen.
    std::size_t new_chars = 0;
    for (std::size_t i = std::min(output.size(), seen_bytes); i < output.size(); ++i) {
        new_chars += (static_cast<unsigned char>(output[i]) & 0xC0) != 0x80;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest(output); !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    const std::size_t kept = std::min(tail_lines, lines.size());
    std::string tail = fmt::format("{}", fmt::join(lines.end() - static_cast<std::ptrdiff_t>(kept), lines.end(), "\n"));
    if (tail.empty()) tail = std::string(kNoOutput);

    std::string prompt = intent_prefix(user_text, goal);
    prompt += fmt::format("[被监督的本地命令]\n第 {} 轮判定\n终端类型: {}\n{}\n本轮新增输出字数: {}\n\n[最近 {} 行回显]\n{}", round,
                          terminal_kind, entry.summary_text(), new_chars, kept, tail);
    return prompt;
}

}  // namespace velmora
