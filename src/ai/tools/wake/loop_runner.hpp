// One loop monitor of a chat: a target tool called again and again with the
// same arguments, one pause after the previous call ended, each returned
// text's lines tested against a wake pattern. Matches wake the chat; a failed
// call ends the loop and wakes the chat with the failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/wake_regex.hpp"
#include "ai/tools/tool_base.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ShellDaemonPush;

struct LoopRunner {
    std::string args;  // compact JSON object
    kiln_agent::DynamicTool target;
    WakeSource source;
    std::chrono::milliseconds interval{5000};
    WakeRegex pattern;
    std::shared_ptr<WakeBus> wake;
    RunContextRef run;
    std::shared_ptr<const ShellDaemonPush> daemon;
    std::shared_ptr<const ChatSessionCacheManager> sessions;

    // The text of one call or what failed.
    struct Failed {
        std::string text;
    };
    using Result = std::variant<std::string, Failed>;

    // The arguments with "__internal_call_id" set to `call_id`.
    static Result args_with_call_id(const std::string& args, const std::string& call_id);
    // One call of the target under a fresh call id and token, dispatched as
    // the run dispatches a call of the model.
    boost::asio::awaitable<Result> invoke() const;
    // One pause, then one call.
    boost::asio::awaitable<Result> tick() const;
    // The loop's task, until its source is stopped or a call fails.
    static boost::asio::awaitable<void> spawn(LoopRunner runner);
};

}  // namespace velmora
