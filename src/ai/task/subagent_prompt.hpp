// The one text a sub-agent starts from: its role and rules, its directories,
// the files its caller named, the machine, what the main agent already knows
// (the background) and the task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora {

namespace subagent_prompt {

struct Environment {
    std::string os;
    std::string terminal;
};

std::string build(const std::vector<std::string>& scope, const std::vector<std::string>& named_files,
                  const std::optional<Environment>& environment, std::string_view background, std::string_view task);

}  // namespace subagent_prompt

namespace parent_background {

// The user's question, the context summary, and the files read and searches
// made in the main agent's history; empty when there is nothing to say.
std::string parent_background(std::string_view question, std::string_view summary,
                              const std::vector<kiln_core::Message>& history);
// Appends unless an equal text (ASCII case ignored) is listed already.
void push_unique(std::vector<std::string>& list, std::string text);

}  // namespace parent_background

}  // namespace velmora
