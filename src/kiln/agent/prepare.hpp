// One validated model request per turn: the agent's configuration, the
// hooks' patch, the conversation and a fresh snapshot of the tool server,
// plus the tool-name sets the run needs to judge the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiln/agent/agent.hpp"

namespace velmora::kiln_agent {

using ModelRequestBuilder = kiln_core::CompletionRequestBuilder<std::shared_ptr<kiln_core::CompletionModel>>;

struct PreparedCompletionRequest {
    ModelRequestBuilder request;
    NameSet available_tools;
    std::shared_ptr<const ToolRegistrySnapshot> registry;
    NameSet allowed_tools;
    std::optional<std::string> output_tool_name;
};

// Throws CompletionError (RequestError) with the texts of each refusal.
asio::awaitable<PreparedCompletionRequest> build_prepared_completion_request(
    const AgentConfig& config, const ToolServerHandle& tools, ModelHandle model, Message prompt,
    std::vector<Message> history, std::optional<std::string> pinned_output_tool, std::optional<RequestPatch> patch);

// The names the model may call under a tool choice, or the refusal text.
std::variant<NameSet, std::string> allowed_tool_names_for_choice(const NameSet& available,
                                                                 const std::optional<ToolChoice>& choice,
                                                                 const std::optional<std::string>& output_tool,
                                                                 const std::optional<NameSet>& unnarrowed);
bool output_tool_callable(const std::optional<ToolChoice>& choice, const std::string& name);
std::string pick_output_tool_name(const NameSet& names);

}  // namespace velmora::kiln_agent
