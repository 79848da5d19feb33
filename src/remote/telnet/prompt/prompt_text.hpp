// Cleaning of terminal output for prompt decisions: escape sequences, line
// ends, backspaces, command echoes and trailing prompts. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::telnet::prompt_text {

std::string trim_line_ends(std::string_view text);
std::string strip_backspaces(std::string_view text);
// Backspaces as a screen shows them: each moves back one character of its
// line and what follows overwrites; a pager's "--More--" rubbed out with
// backspace, space, backspace leaves nothing but trailing blanks.
std::string render_backspaces(std::string_view text);
// Trailing white space removed, one CR appended.
std::string normalize_command(std::string_view command);
std::string strip_command_echo(std::string_view command, std::string_view output);
// R1(config)# -> R1(config), <HOST> -> HOST, [root ~]$ -> root ~]
std::string extract_base_prompt(std::string_view prompt);
// The last non-blank line, trimmed, after escape removal and line-end normalising.
std::optional<std::string> extract_prompt_line(std::string_view text);
// The unfinished last line, trimmed, where a prompt waits for its answer;
// absent when the text ends with a line break or that line is blank.
std::optional<std::string> waiting_line(std::string_view text);
std::string normalize_linefeeds(std::string_view text);
std::string strip_trailing_prompt(std::string_view prompt, std::string_view output);
std::string strip_ansi_escape_codes(std::string_view text);

// Unicode white space trimmed at the end only.
std::string_view trim_end(std::string_view text);

}  // namespace velmora::telnet::prompt_text
