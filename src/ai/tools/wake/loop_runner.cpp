/*
 * Calls one tool repeatedly in the background and wakes the chat when a returned text matches or a
 * call fails. spawn() owns the runner and repeats tick(), which waits the interval and then runs
 * invoke(). invoke() puts a fresh call id into the argument text that prepare() split once,
 * registers the loop's cancel token under that id and executes the target. Failures travel as
 * Failed values, and the first one ends the loop; a cancel of the source's token ends it without a
 * message to the chat.
 */
#include "ai/tools/wake/loop_runner.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "core/id_factory.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using njson = nlohmann::json;

namespace {
constexpr std::string_view kCallIdKey = "__internal_call_id";
}  // namespace

// Splits the object's text where the call id's value belongs. {"URL":"x","depth":2} gives the head
// {"URL":"x","__internal_call_id": and the tail ,"depth":2} because upper-case letters sort before
// the underscore and lower-case ones after it. An empty object gives {"__internal_call_id": and a
// lone closing brace.
std::variant<LoopRunner::ArgsAround, LoopRunner::Failed> LoopRunner::args_around(const std::string& args) {
    njson value;
    try {
        value = njson::parse(args);
    } catch (const std::exception& e) {
        return Failed{e.what()};
    }
    if (!value.is_object()) return Failed{"args must be a JSON object"};
    // An id already present in the arguments is dropped, or the key would appear twice in the
    // joined text.
    value.erase(std::string(kCallIdKey));
    // Members are written in key order: those before the call id's key go
    // ahead of it, the others after, each as the whole object would write it.
    ArgsAround around{"{", ""};
    try {
        for (const auto& [key, member] : value.items()) {
            std::string text = njson(key).dump() + ":" + member.dump();
            if (key < kCallIdKey) {
                around.head += text;
                around.head += ',';
            } else {
                around.tail += ',';
                around.tail += text;
            }
        }
    } catch (const std::exception& e) {
        return Failed{e.what()};
    }
    around.head += njson(kCallIdKey).dump();
    around.head += ':';
    around.tail += '}';
    return around;
}

LoopRunner::Result LoopRunner::args_with_call_id(const ArgsAround& around, const std::string& call_id) {
    std::string id;
    try {
        // dump() adds the quotes and escapes, and throws when the id is not valid UTF-8.
        id = njson(call_id).dump();
    } catch (const std::exception& e) {
        return Failed{e.what()};
    }
    std::string out;
    out.reserve(around.head.size() + id.size() + around.tail.size());
    out += around.head;
    out += id;
    out += around.tail;
    return out;
}

LoopRunner::Result LoopRunner::args_with_call_id(const std::string& args, const std::string& call_id) {
    auto around = args_around(args);
    if (auto* failed = std::get_if<Failed>(&around)) return std::move(*failed);
    return args_with_call_id(std::get<ArgsAround>(around), call_id);
}

// Arguments that cannot be parsed do not fail here: the Failed is stored and comes out of each
// invoke().
std::shared_ptr<const LoopRunner::Calls> LoopRunner::prepare(const std::string& args,
                                                             const kiln_agent::DynamicTool& target) {
    std::vector<kiln_agent::DynamicTool> alone;
    alone.push_back(target);
    return std::make_shared<const Calls>(Calls{kiln_agent::ToolSet::from_dynamic_tools(std::move(alone)), args_around(args)});
}

asio::awaitable<LoopRunner::Result> LoopRunner::invoke() const {
    const std::string call_id = id_factory::uuid();
    // The loop's own token: a stop of the loop is a cancel of the call in progress.
    insert_outliving_tool_cancel(run->req_id, run->run_id, call_id, source.cancel);
    const auto* around = std::get_if<ArgsAround>(&calls->args);
    // With bad arguments the target is not executed and outcome stays empty, but the token
    // registered above is still removed below.
    Result with_id = around ? args_with_call_id(*around, call_id) : Result(std::get<Failed>(calls->args));
    std::optional<kiln_agent::ToolOutcome> outcome;
    if (auto* text = std::get_if<std::string>(&with_id)) {
        kiln_agent::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        outcome = co_await calls->set.execute(target.name(), std::move(*text), ctx);
    }
    // A failed removal is just logged, so the result of the call is not lost to it.
    try {
        sessions->remove_tool_cancel(run->req_id, run->run_id, call_id);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 移除 tool cancel 失败 req_id={} call_id={} error={}", run->req_id, call_id, e.what());
    }
    if (!outcome) co_return with_id;
    if (outcome->error) co_return Failed{outcome->error->what()};
    const auto& parts = outcome->output.parts;
    // The loop needs one text to match against, so an output with several parts, or one part of
    // another kind, counts as a failure.
    if (parts.size() == 1) {
        if (const auto* t = std::get_if<kiln_core::Text>(&parts.front())) co_return t->text;
    }
    co_return Failed{fmt::format("tool {} output is not text", target.name())};
}

// The pause comes first and starts once the previous call has ended: with an interval of 5 seconds
// and calls that take 3, calls start about 8 seconds apart.
asio::awaitable<LoopRunner::Result> LoopRunner::tick() const {
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await invoke();
}

// The runner is taken by value and lives in the coroutine's frame, which keeps the chat and id
// references below valid for the whole loop.
asio::awaitable<void> LoopRunner::spawn(LoopRunner runner) {
    const std::string& chat = runner.source.chat_id;
    const std::string& id = runner.source.id;
    const std::string tool = runner.target.name();
    for (;;) {
        std::optional<Result> done;
        // The lambda captures nothing and takes what it needs as parameters, so the coroutine does
        // not depend on the closure object.
        auto ticked = [](const LoopRunner& r, std::optional<Result>& out) -> asio::awaitable<void> {
            out = co_await r.tick();
        };
        auto work = ticked(runner, done);
        auto stopped = runner.source.cancel.wait();
        try {
            co_await (std::move(stopped) || std::move(work));
        } catch (const std::exception& e) {
            done = Failed{e.what()};
        }
        // A stop wins over a call that ended at the same moment.
        if (runner.source.cancel.is_cancelled()) {
            spdlog::info("[ai] 循环监控已停止 chat_id={} loop_id={}", chat, id);
            co_return;
        }
        if (!done) continue;
        if (auto* failed = std::get_if<Failed>(&*done)) {
            spdlog::warn("[ai] 调用失败, 循环监控停止 chat_id={} loop_id={} tool={} error={}", chat, id, tool,
                         failed->text);
            runner.wake->finish(chat, id, fmt::format("调用 {} 失败，循环监控已自动停止：{}", tool, failed->text));
            runner.daemon->push_daemon_list(chat);
            co_return;
        }
        // A match does not end the loop; a later call whose text matches signals again.
        if (auto lines = local_shell_wake::match_regex_text(runner.pattern, std::get<std::string>(*done))) {
            spdlog::info("[ai] 返回命中 wake_pattern chat_id={} loop_id={}", chat, id);
            runner.wake->signal(chat, id, fmt::format("{} 返回命中 wake_pattern：\n{}", tool, *lines));
        }
    }
}

}  // namespace velmora
