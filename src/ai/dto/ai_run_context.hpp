// The record of one assistant run, shared by the run, its hooks and its tools
// (it travels to every tool call inside the tool context).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/hook/run_hooks.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

struct SubagentRunAddon;

// Which events a run shows, in this order.
struct AiRunFlags {
    bool log_run = false;
    bool push_text = false;
    bool auto_continue = false;
    bool push_status = false;
    bool push_reasoning = false;
    bool push_error = false;
};

// The live message list of a run, shared by rebuilt copies.
struct SharedHistory {
    std::mutex mu;
    std::vector<kiln_core::Message> messages;
};

// Rebuilds the agent of a request; throws the build error.
using AgentBuildFn = std::function<boost::asio::awaitable<kiln_agent::Agent>(const std::string& req_id)>;

class AiRunContext {
public:
    std::string req_id;
    std::string run_id;
    std::string prompt;
    kiln_agent::Agent agent;
    std::shared_ptr<SharedHistory> history;
    std::optional<std::string> chat_id;
    std::shared_ptr<const AgentBuildFn> agent_builder;
    std::vector<kiln_core::Message> addon_messages;
    CancellationToken cancel;
    CancellationToken stop;
    std::shared_ptr<std::atomic<std::uint64_t>> fold_count;
    std::size_t max_turns = 0;
    std::size_t tool_concurrency = 1;
    std::shared_ptr<SubagentRunAddon> subagent;
    AiRunFlags flags;

    // A fresh run id and stop token, no images, no sub-agent addon.
    static AiRunContext make(std::string req_id, kiln_agent::Agent agent, std::string prompt, AiRunFlags flags,
                             std::size_t max_turns, std::shared_ptr<SharedHistory> history,
                             std::size_t tool_concurrency, std::optional<std::string> chat_id,
                             std::shared_ptr<const AgentBuildFn> agent_builder,
                             std::vector<kiln_core::Message> addon_messages, CancellationToken cancel);

    AiRunContext(AiRunContext&& other) noexcept;
    AiRunContext& operator=(AiRunContext&&) = delete;

    AiRunContext with_prompt_images(std::vector<kiln_core::UserContent> images) &&;
    AiRunContext with_subagent(std::shared_ptr<SubagentRunAddon> addon) &&;
    // The user message: the prompt text, then copies of the images in order.
    kiln_core::Message prompt_message() const;
    // Empties the image list; the number of images it held.
    std::size_t drop_prompt_images();
    std::size_t prompt_image_count() const;
    // A copy with a newly built agent sharing history, builder, fold count,
    // sub-agent and both tokens; throws the builder's error, leaving this unchanged.
    boost::asio::awaitable<AiRunContext> with_rebuilt_agent() const;

private:
    AiRunContext() = default;
    mutable std::mutex images_mu_;
    std::vector<kiln_core::UserContent> prompt_images_;
};

}  // namespace velmora
