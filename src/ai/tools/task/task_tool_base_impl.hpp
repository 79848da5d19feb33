// The member definitions of TaskToolBase, for the four tools' .cpp files.
#pragma once

#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/task/task_tool_base.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"

namespace velmora {

template <class Derived>
kiln_agent::DynamicTool TaskToolBase<Derived>::as_kiln_tool(DonePushRef done) const {
    // The same object goes in twice, as Derived and as this base; the cast holds only when Derived
    // inherits TaskToolBase<Derived>.
    return wrap_builtin(static_cast<const Derived&>(*this), *this, std::move(done));
}

template <class Derived>
boost::asio::awaitable<void> TaskToolBase<Derived>::start() {
    // Registers a copy, so Derived must be copyable; the copy shares the same registry and session
    // cache.
    manager_->register_tool(std::make_shared<Derived>(static_cast<const Derived&>(*this)));
    co_return;
}

template <class Derived>
template <class Args>
boost::asio::awaitable<std::string> TaskToolBase<Derived>::call(Args args, kiln_agent::ToolContext& ctx) const {
    // An unknown request throws before Derived's run starts, and a run that throws publishes
    // nothing.
    const AiRunContext& run = require_run_context(ctx);
    const std::string chat_id = task_tools::chat_of(*sessions_, run);
    std::string text = co_await static_cast<const Derived&>(*this).run(std::move(args), run, chat_id);
    co_return task_tools::publish(ctx, std::move(text));
}

}  // namespace velmora
