// A configured agent, its builder, and the settings of one run of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiln/agent/hook.hpp"
#include "kiln/agent/tool.hpp"
#include "kiln/core/client.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_agent {

// How a structured result is asked of the model.
enum class OutputMode : std::uint8_t { Auto = 0, Tool = 1, Native = 2, Prompted = 3 };

struct AgentConfig {
    std::optional<std::uint64_t> max_tokens;
    std::optional<double> temperature;
    std::vector<kiln_core::RequestDocument> static_context;
    std::vector<DynAgentHook> hooks;
    std::optional<std::string> name;
    std::optional<std::string> preamble;
    std::optional<ToolChoice> tool_choice;
    std::optional<Value> additional_params;
    std::optional<Value> output_schema;
    ModelHandle model;
    std::uint64_t max_turns = 1;
    bool capture_content = false;
    bool request_flag = false;
    OutputMode output_mode = OutputMode::Auto;
    std::optional<std::string> output_tool_description;
    bool output_tool_instruction = false;
};

struct Agent {
    AgentConfig config;
    ToolServerHandle tool_server;
};

class AgentBuilder {
public:
    explicit AgentBuilder(ModelHandle model);
    // The builder of a provider's completion model under a model name.
    static AgentBuilder for_model(std::shared_ptr<kiln_core::CompletionModel> model, std::string model_name);

    AgentBuilder& preamble(std::string text);
    AgentBuilder& additional_params(Value v);
    AgentBuilder& max_tokens(std::optional<std::uint64_t> n);
    AgentBuilder& name(std::string n);
    AgentBuilder& temperature(double t);
    AgentBuilder& tool_choice(ToolChoice c);
    AgentBuilder& output_schema(Value schema);
    AgentBuilder& output_mode(OutputMode m);
    AgentBuilder& max_turns(std::uint64_t n);
    AgentBuilder& hook(DynAgentHook h);
    AgentBuilder& capture_content(bool on);
    // Builder tools: a new server filled with these tools, started by build.
    AgentBuilder& dynamic_tools(std::vector<DynamicTool> tools);
    // A server that already runs; build starts none.
    AgentBuilder& tool_server_handle(ToolServerHandle handle);

    Agent build() &&;
    AgentConfig& config() noexcept { return config_; }

private:
    AgentConfig config_;
    std::optional<ToolServer> builder_tools_;
    std::optional<ToolServerHandle> handle_;
};

// The provider clients an agent can be made for here.
enum class ProviderKind : std::uint8_t { OpenAI, DeepSeek, Moonshot, Ollama, OpenRouter, Anthropic };
// The builder of the client's completion model for `model`, every option unset.
AgentBuilder agent_for_client(const kiln_core::Client& client, ProviderKind kind, std::string model);

// A conversation store a runner may be given.
class ConversationMemory {
public:
    virtual ~ConversationMemory() = default;
    // Throw kiln_core::MemoryError.
    virtual asio::awaitable<std::vector<Message>> load(std::string conversation_id) = 0;
    virtual asio::awaitable<void> append(std::string conversation_id, std::vector<Message> messages) = 0;
};

// A caller-held usage record that a failed run still fills.
struct UsageSlot {
    std::mutex mu;
    Usage usage;
    Usage get() {
        std::lock_guard lk(mu);
        return usage;
    }
};

struct AgentRunner {
    AgentConfig config;
    HookStack hooks;
    Message prompt;
    std::optional<std::vector<Message>> history_messages;
    ToolServerHandle tool_server;
    std::uint64_t max_invalid_tool_call_retries = 0;
    ToolContext context{};
    std::uint64_t concurrency = 1;
    bool ignore_invalid_tool_calls = false;
    std::optional<std::string> output_tool{};
    std::shared_ptr<ConversationMemory> memory{};
    std::optional<std::string> conversation_id{};
    std::shared_ptr<UsageSlot> usage_slot{};

    static AgentRunner from_agent(const Agent& agent, Message prompt);
    AgentRunner& history(std::vector<Message> messages);
    AgentRunner& tool_context(ToolContext c);
    AgentRunner& tool_concurrency(std::uint64_t n);
    AgentRunner& max_turns(std::uint64_t n);
    AgentRunner& add_hook(DynAgentHook h);
    template <class H>
        requires std::derived_from<H, AgentHook>
    AgentRunner& add_hook(H hook) {
        hooks.push(std::move(hook));
        return *this;
    }

    AgentRun build_run(std::optional<std::vector<Message>> history) const;
    // The "invoke_agent" span, or the caller's current span (then false).
    std::pair<kiln_core::telemetry::Span, bool> open_agent_span() const;
    std::string agent_name() const { return config.name.value_or("Unnamed Agent"); }
};

}  // namespace velmora::kiln_agent
