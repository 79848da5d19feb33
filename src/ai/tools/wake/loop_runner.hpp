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
    // The text of one call or what failed.
    struct Failed {
        std::string text;
    };
    using Result = std::variant<std::string, Failed>;
    // An argument object parsed once: its text around the value of
    // "__internal_call_id", which goes where writing the object puts it.
    struct ArgsAround {
        std::string head, tail;
    };
    // What every call of the loop shares: the target alone in a set, and its arguments.
    struct Calls {
        kiln_agent::ToolSet set;
        std::variant<ArgsAround, Failed> args;
    };

    std::string args;  // compact JSON object
    kiln_agent::DynamicTool target;
    WakeSource source;
    std::chrono::milliseconds interval{5000};
    WakeRegex pattern;
    std::shared_ptr<WakeBus> wake;
    RunContextRef run;
    std::shared_ptr<const ShellDaemonPush> daemon;
    std::shared_ptr<const ChatSessionCacheManager> sessions;
    // Neither the target nor the arguments change between calls.
    std::shared_ptr<const Calls> calls = prepare(args, target);

    // The arguments with "__internal_call_id" set to `call_id`.
    static Result args_with_call_id(const std::string& args, const std::string& call_id);
    static std::variant<ArgsAround, Failed> args_around(const std::string& args);
    static Result args_with_call_id(const ArgsAround& around, const std::string& call_id);
    static std::shared_ptr<const Calls> prepare(const std::string& args, const kiln_agent::DynamicTool& target);
    // One call of the target under a fresh call id and token, dispatched as
    // the run dispatches a call of the model.
    boost::asio::awaitable<Result> invoke() const;
    // One pause, then one call.
    boost::asio::awaitable<Result> tick() const;
    // The loop's task, until its source is stopped or a call fails.
    static boost::asio::awaitable<void> spawn(LoopRunner runner);
};

}  // namespace velmora
