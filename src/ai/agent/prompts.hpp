// The template engine of the role prompts and the output-language blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::prompts {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Each "{{name}}" replaced by its value, pair by pair in the given order.
std::string render(std::string_view tmpl, const Vars& vars);

// The language name of a system-language code ("简体中文" for an unknown one).
std::string_view language_name(std::int32_t code);
std::string output_language_text(std::int32_t code);
std::string output_language_fixed_text(std::string_view language);
// The first user text that opens with "[输出语言]".
std::optional<std::string> output_language_addon_text(const std::vector<kiln_core::Message>& messages);

// The user message of one fold call.
std::string fold_user_prompt(std::string_view summary, std::string_view transcript);

}  // namespace velmora::prompts
