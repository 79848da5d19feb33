#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/agent/role_output.hpp"
#include "ai/agent/role_prompts.hpp"
#include "ai/memory/chat_item_format.hpp"
#include "ai/provide/provide_factory.hpp"
#include "core/utf8_scan.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

std::vector<kiln_agent::DynamicTool> AgentSupervise::build_tools() const {
    return tools_ ? tools_->build_tools() : std::vector<kiln_agent::DynamicTool>{};
}

const AgentSupervise::Kit& AgentSupervise::kit() const {
    std::call_once(kit_once_, [this] {
        // Built once: the preamble lists the very tools the agent gets.
        auto tools = build_tools();
        std::vector<std::string> lines;
        for (const auto& t : tools) lines.push_back(fmt::format("- {}: {}", t.name(), t.description()));
        Kit kit;
        kit.preamble = prompts::render(prompts::supervise_prompt(), {{"shell_tools", fmt::format("{}", fmt::join(lines, "\n"))},
                                                                     {"tool_list", "shell_process_list"},
                                                                     {"tool_log", "shell_process_log"},
                                                                     {"tool_kill", "shell_process_kill"}});
        kiln_agent::ToolServer server;
        server.dynamic_tools(std::move(tools));
        kit.tools = std::move(server).run();
        kit_ = std::move(kit);
    });
    return *kit_;
}

kiln_agent::Agent AgentSupervise::build_ai_agent(const entity::ai_provide::Model& row) const {
    const Kit& k = kit();
    return ProvideFactory::build_agent_without_thinking_on(row, k.preamble, k.tools);
}

std::string AgentSupervise::build_user_prompt(const ShellProcessView& entry, std::string_view terminal_kind,
                                              std::uint64_t round, std::size_t seen_bytes, std::size_t tail_lines,
                                              std::string_view user_text, const std::optional<std::string>& goal) {
    const std::string output = entry.output();
    const std::size_t new_chars = utf8_util::count_chars(std::string_view(output).substr(std::min(output.size(), seen_bytes)));
    // Lines end at '\n' (a '\r' before it dropped); a final '\n' starts no line.
    // Only the kept tail is walked, from the end: the output may be long.
    std::size_t kept = 0;
    std::string tail;
    if (!output.empty() && tail_lines > 0) {
        const bool ends_with_nl = output.back() == '\n';
        const std::string_view body(output.data(), output.size() - (ends_with_nl ? 1 : 0));
        std::size_t start = body.size();
        kept = 1;
        while (start > 0) {
            const auto nl = utf8_util::rfind_byte(body, '\n', start);
            if (nl == std::string_view::npos) {
                start = 0;
                break;
            }
            if (kept == tail_lines) {
                start = nl + 1;
                break;
            }
            ++kept;
            start = nl;
        }
        const std::string_view region = body.substr(start);
        if (region.find('\r') == std::string_view::npos) {
            tail.assign(region);
        } else {
            tail.reserve(region.size());
            for (std::string_view rest = region;;) {
                const auto nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                const bool had_nl = nl != std::string_view::npos || ends_with_nl;
                if (had_nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
                tail += line;
                if (nl == std::string_view::npos) break;
                tail += '\n';
                rest.remove_prefix(nl + 1);
            }
        }
    }
    if (tail.empty()) tail = std::string(kNoOutput);

    std::string prompt = intent_prefix(user_text, goal);
    prompt += fmt::format("[被监督的本地命令]\n第 {} 轮判定\n终端类型: {}\n{}\n本轮新增输出字数: {}\n\n[最近 {} 行回显]\n{}", round,
                          terminal_kind, entry.summary_text(), new_chars, kept, tail);
    return prompt;
}

}  // namespace velmora
