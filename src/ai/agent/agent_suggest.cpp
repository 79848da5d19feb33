#include "ai/agent/role_output.hpp"
#include "ai/agent/role_prompts.hpp"
#include "ai/provide/provide_factory.hpp"

namespace velmora {

kiln_agent::Agent AgentSuggest::build_ai_agent(const entity::ai_provide::Model& row,
                                               std::vector<kiln_agent::DynamicTool> tools) {
    return ProvideFactory::build_agent_without_thinking(row, prompts::suggest_prompt(), std::move(tools));
}

std::string AgentSuggest::render_user_prompt(const prompts::Vars& vars) {
    return prompts::render(prompts::suggest_user_prompt(), vars);
}

}  // namespace velmora
