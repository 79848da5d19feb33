/*
 * Assembles agents and prepares single runs of them. An AgentBuilder gathers settings in one
 * config and, when built, hands it over together with a running tool server. An AgentRunner then
 * takes its own copy of that config for one prompt, so changes made on the runner do not reach the
 * agent. From the runner come the AgentRun that holds the conversation state and the telemetry
 * span the run reports under.
 */
#include "kiln/agent/agent.hpp"

#include "kiln/core/providers/anthropic/completion.hpp"
#include "kiln/core/providers/ollama/model.hpp"
#include "kiln/core/providers/openai/model.hpp"
#include "kiln/core/providers/openai/openrouter.hpp"
#include "kiln/core/telemetry/completion.hpp"

namespace velmora::kiln_agent {

AgentBuilder::AgentBuilder(ModelHandle model) { config_.model = std::move(model); }

// Wraps the bare model in a driver along with its name. Unlike agent_for_client, no endpoint is
// set, because there is no client here to ask for one.
AgentBuilder AgentBuilder::for_model(std::shared_ptr<kiln_core::CompletionModel> model, std::string model_name) {
    auto driver = std::make_shared<ModelDriver>();
    driver->model_name = std::move(model_name);
    driver->model = std::move(model);
    return AgentBuilder(std::move(driver));
}

// Picks the model class by provider and wraps it in a driver. OpenAI, DeepSeek, Moonshot and
// OpenRouter share one class and differ in the flavour passed to it. The name is handed on by copy
// in each case, because the driver takes it by move afterwards.
AgentBuilder agent_for_client(const kiln_core::Client& client, ProviderKind kind, std::string model) {
    namespace openai = kiln_core::providers::openai;
    std::shared_ptr<kiln_core::CompletionModel> m;
    switch (kind) {
        case ProviderKind::OpenAI: m = std::make_shared<openai::GenericCompletionModel>(client, model, openai::Flavour::openai()); break;
        case ProviderKind::DeepSeek: m = std::make_shared<openai::GenericCompletionModel>(client, model, openai::Flavour::deepseek()); break;
        case ProviderKind::Moonshot: m = std::make_shared<openai::GenericCompletionModel>(client, model, openai::Flavour::moonshot()); break;
        case ProviderKind::Ollama: m = std::make_shared<kiln_core::providers::ollama::CompletionModel>(client, model); break;
        case ProviderKind::OpenRouter: {
            // The client may carry no OpenRouter settings; a default set then stands in for them.
            const auto* ext = client.ext<openai::openrouter::OpenRouterExt>();
            m = std::make_shared<openai::GenericCompletionModel>(client, model,
                                                                 openai::openrouter_flavour(ext ? *ext : openai::openrouter::OpenRouterExt{}));
            break;
        }
        // Starts with the provider's output-token limit for the model name.
        case ProviderKind::Anthropic: m = std::make_shared<kiln_core::providers::anthropic::GenericCompletionModel>(client, model); break;
    }
    auto driver = std::make_shared<ModelDriver>();
    driver->model_name = std::move(model);
    driver->model = std::move(m);
    driver->endpoint = client.base_url();
    return AgentBuilder(std::move(driver));
}

AgentBuilder& AgentBuilder::preamble(std::string text) {
    config_.preamble = std::move(text);
    return *this;
}
AgentBuilder& AgentBuilder::additional_params(Value v) {
    config_.additional_params = std::move(v);
    return *this;
}
AgentBuilder& AgentBuilder::max_tokens(std::optional<std::uint64_t> n) {
    // Passing nullopt clears a limit set earlier.
    config_.max_tokens = n;
    return *this;
}
AgentBuilder& AgentBuilder::name(std::string n) {
    config_.name = std::move(n);
    return *this;
}
AgentBuilder& AgentBuilder::temperature(double t) {
    config_.temperature = t;
    return *this;
}
AgentBuilder& AgentBuilder::tool_choice(ToolChoice c) {
    config_.tool_choice = std::move(c);
    return *this;
}
AgentBuilder& AgentBuilder::output_schema(Value schema) {
    config_.output_schema = std::move(schema);
    return *this;
}
AgentBuilder& AgentBuilder::output_mode(OutputMode m) {
    config_.output_mode = m;
    return *this;
}
AgentBuilder& AgentBuilder::max_turns(std::uint64_t n) {
    config_.max_turns = n;
    return *this;
}
AgentBuilder& AgentBuilder::hook(DynAgentHook h) {
    // Hooks add up in call order, whereas the plain setters replace what was there.
    config_.hooks.push_back(std::move(h));
    return *this;
}
AgentBuilder& AgentBuilder::capture_content(bool on) {
    config_.capture_content = on;
    return *this;
}
AgentBuilder& AgentBuilder::dynamic_tools(std::vector<DynamicTool> tools) {
    // Starts from a fresh server, so a second call replaces the tools of the first. Dropping the
    // handle makes the last of dynamic_tools and tool_server_handle win.
    builder_tools_.emplace();
    builder_tools_->dynamic_tools(std::move(tools));
    handle_.reset();
    return *this;
}
AgentBuilder& AgentBuilder::tool_server_handle(ToolServerHandle handle) {
    handle_ = std::move(handle);
    builder_tools_.reset();
    return *this;
}

// Consumes the builder, whose config, tools and handle are moved out. A given handle is used as it
// is, builder tools start their own server, and with neither an empty server is started, so the
// agent gets a tool server handle on each path.
Agent AgentBuilder::build() && {
    Agent a;
    a.config = std::move(config_);
    if (handle_) {
        a.tool_server = std::move(*handle_);
    } else if (builder_tools_) {
        a.tool_server = std::move(*builder_tools_).run();
    } else {
        a.tool_server = ToolServer().run();
    }
    return a;
}

AgentRunner AgentRunner::from_agent(const Agent& agent, Message prompt) {
    AgentRunner r{agent.config, {}, std::move(prompt), std::nullopt, agent.tool_server};
    // The run calls hooks through its own stack, filled here from the agent's list in order. Hooks
    // added to the runner later come after them and stay with this run.
    for (const auto& h : agent.config.hooks) r.hooks.push(h);
    return r;
}

AgentRunner& AgentRunner::history(std::vector<Message> messages) {
    // Also keeps the run off its conversation memory: resolve_memory neither loads nor saves once
    // a history is given.
    history_messages = std::move(messages);
    return *this;
}
AgentRunner& AgentRunner::tool_context(ToolContext c) {
    context = std::move(c);
    return *this;
}
AgentRunner& AgentRunner::tool_concurrency(std::uint64_t n) {
    // Zero would leave no worker to run tools, so it counts as one.
    concurrency = n == 0 ? 1 : n;
    return *this;
}
AgentRunner& AgentRunner::max_turns(std::uint64_t n) {
    config.max_turns = n;
    return *this;
}
AgentRunner& AgentRunner::add_hook(DynAgentHook h) {
    hooks.push(std::move(h));
    return *this;
}

// Makes the run state from the runner's settings. A history passed in, such as one loaded from
// memory, comes before the runner's own; with neither the run starts with just the prompt. The
// runner stays unchanged, so its own history is copied while the argument is moved.
AgentRun AgentRunner::build_run(std::optional<std::vector<Message>> history) const {
    AgentRun run(prompt);
    run.max_turns = config.max_turns;
    run.max_invalid_tool_call_retries = max_invalid_tool_call_retries;
    run.output_schema = config.output_schema;
    run.max_output_reprompts = 1;
    if (history) {
        run = std::move(run).with_history(std::move(*history));
    } else if (history_messages) {
        run = std::move(run).with_history(*history_messages);
    }
    // Copied only when set; otherwise the run keeps whatever it starts with.
    if (config.tool_choice) run.tool_choice = config.tool_choice;
    if (output_tool) run.output_tool = output_tool;
    return run;
}

std::pair<kiln_core::telemetry::Span, bool> AgentRunner::open_agent_span() const {
    namespace telemetry = kiln_core::telemetry;
    static const telemetry::Callsite site{
        "invoke_agent", "kiln_agent::agent::runner", kiln_core::log::Level::Info,
        {"gen_ai.operation.name", "gen_ai.agent.name", "gen_ai.system_instructions", "gen_ai.prompt", "gen_ai.completion",
         "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
         "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.tool_use_prompt_tokens", "gen_ai.usage.reasoning_tokens"}};
    telemetry::Span current = telemetry::Span::current();
    // A current span without a callsite means the caller has none open. Only then is a new span
    // made and given the operation name, agent name and system instructions; a caller's span keeps
    // its own. The returned flag tells later code whether the run may write its totals there.
    const bool opened = !current.callsite();
    telemetry::Span span = current;
    if (opened) {
        span = telemetry::Span::make(site, {});
        span.record("gen_ai.operation.name", std::string("invoke_agent"));
        span.record("gen_ai.agent.name", agent_name());
        if (auto si = telemetry::system_instructions_json(config.preamble, config.capture_content)) {
            span.record("gen_ai.system_instructions", *si);
        }
    }
    // Prompt text is content, so it is recorded only with capture on, though on a caller's span as
    // well as on a new one.
    if (config.capture_content) {
        if (auto rag = prompt.rag_text()) span.record("gen_ai.prompt", *rag);
    }
    return {std::move(span), opened};
}

}  // namespace velmora::kiln_agent
