/*
 * Builds, moves and copies the record of one assistant run. make fills a fresh record, the with_
 * methods extend it while it is still a temporary, and with_rebuilt_agent makes a sibling that
 * shares the live state but has a new agent. The prompt images are the one part guarded by the
 * record's own mutex, because they can be dropped while the record is in use.
 */
#include "ai/dto/ai_run_context.hpp"

#include "core/error.hpp"
#include "core/id_factory.hpp"

namespace velmora {

AiRunContext AiRunContext::make(std::string req_id, kiln_agent::Agent agent, std::string prompt, AiRunFlags flags,
                                std::size_t max_turns, std::shared_ptr<SharedHistory> history,
                                std::size_t tool_concurrency, std::optional<std::string> chat_id,
                                std::shared_ptr<const AgentBuildFn> agent_builder,
                                std::vector<kiln_core::Message> addon_messages, CancellationToken cancel) {
    AiRunContext c;
    c.req_id = std::move(req_id);
    c.run_id = id_factory::uuid();
    c.prompt = std::move(prompt);
    c.agent = std::move(agent);
    // A caller without a history gets an empty one, so code holding a context from make can use
    // the pointer directly.
    c.history = history ? std::move(history) : std::make_shared<SharedHistory>();
    c.chat_id = std::move(chat_id);
    c.agent_builder = std::move(agent_builder);
    c.addon_messages = std::move(addon_messages);
    c.cancel = std::move(cancel);
    c.fold_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    c.max_turns = max_turns;
    c.tool_concurrency = tool_concurrency;
    c.flags = flags;
    return c;
}

// The mutex cannot be moved, so the new record gets its own, and the images are taken in the body
// under the source's lock. The two tokens are copied, which leaves the source's tokens usable.
AiRunContext::AiRunContext(AiRunContext&& o) noexcept
    : req_id(std::move(o.req_id)),
      run_id(std::move(o.run_id)),
      prompt(std::move(o.prompt)),
      agent(std::move(o.agent)),
      history(std::move(o.history)),
      chat_id(std::move(o.chat_id)),
      agent_builder(std::move(o.agent_builder)),
      addon_messages(std::move(o.addon_messages)),
      cancel(o.cancel),
      stop(o.stop),
      fold_count(std::move(o.fold_count)),
      max_turns(o.max_turns),
      tool_concurrency(o.tool_concurrency),
      subagent(std::move(o.subagent)),
      flags(o.flags) {
    std::lock_guard lk(o.images_mu_);
    prompt_images_ = std::move(o.prompt_images_);
}

AiRunContext AiRunContext::with_prompt_images(std::vector<kiln_core::UserContent> images) && {
    {
        // The inner block releases the lock before the return, since the move constructor locks
        // this same mutex and would otherwise block on itself.
        std::lock_guard lk(images_mu_);
        prompt_images_ = std::move(images);
    }
    return std::move(*this);
}

AiRunContext AiRunContext::with_subagent(std::shared_ptr<SubagentRunAddon> addon) && {
    subagent = std::move(addon);
    return std::move(*this);
}

kiln_core::Message AiRunContext::prompt_message() const {
    kiln_core::UserMessage m;
    m.content.push_back(kiln_core::UserContent::text(prompt));
    std::lock_guard lk(images_mu_);
    m.content.insert(m.content.end(), prompt_images_.begin(), prompt_images_.end());
    return m;
}

std::size_t AiRunContext::drop_prompt_images() {
    std::lock_guard lk(images_mu_);
    const std::size_t n = prompt_images_.size();
    prompt_images_.clear();
    return n;
}

std::size_t AiRunContext::prompt_image_count() const {
    std::lock_guard lk(images_mu_);
    return prompt_images_.size();
}

boost::asio::awaitable<AiRunContext> AiRunContext::with_rebuilt_agent() const {
    if (!agent_builder || !*agent_builder) throw Error("agent builder is not set");
    // The new agent is awaited before anything is copied, so a failing builder leaves no
    // half-filled record.
    kiln_agent::Agent rebuilt = co_await (*agent_builder)(req_id);
    AiRunContext c;
    c.req_id = req_id;
    c.run_id = run_id;
    c.prompt = prompt;
    c.agent = std::move(rebuilt);
    c.history = history;
    c.chat_id = chat_id;
    c.agent_builder = agent_builder;
    c.addon_messages = addon_messages;
    c.cancel = cancel;
    c.stop = stop;
    c.fold_count = fold_count;
    c.max_turns = max_turns;
    c.tool_concurrency = tool_concurrency;
    c.subagent = subagent;
    c.flags = flags;
    {
        // Images are copied after the build, so those dropped while it ran stay dropped, and the
        // lock is not held across the await.
        std::lock_guard lk(images_mu_);
        c.prompt_images_ = prompt_images_;
    }
    co_return c;
}

}  // namespace velmora
