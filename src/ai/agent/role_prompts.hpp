// The stored preambles of the role agents and the texts filled into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::prompts {

// The approval line of the main prompt for a confirm mode (0 Manual, 1 Auto,
// 2 Silent); an unknown mode reads as Manual.
std::string_view confirm_mode_text(std::int32_t mode);

std::string_view main_prompt();      // {{confirm_mode}}
std::string_view direct_prompt();
std::string_view router_prompt();    // {{title_rule}}, {{title_field}}
std::string_view router_title_rule();
inline constexpr std::string_view kRouterTitleField = ", \"title\": string";
std::string_view audit_prompt();
std::string_view alert_prompt();
std::string_view discover_prompt();
std::string_view supervise_prompt();  // {{shell_tools}}, {{tool_list}}, {{tool_log}}, {{tool_kill}}
std::string_view suggest_prompt();
std::string_view suggest_user_prompt();  // the nine fields and {{web_search_note}}

// The main prompt with the approval text of `mode`.
std::string render_main_prompt(std::int32_t mode);
// The router prompt asking for a title only when the chat still needs one.
std::string render_router_prompt(bool needs_title);

}  // namespace velmora::prompts
