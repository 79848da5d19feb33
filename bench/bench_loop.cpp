// One call of a loop monitor's target: `LoopRunner::invoke` of
// "shell_process_list" (a fresh call id and its token, the arguments
// rewritten with it, the dispatch, the token removed) beside the same tool
// dispatched through a `ToolSet` with the arguments as they are. Alternating
// rounds of 2000 calls each, over a chat with three processes.
// usage: bench_loop [rounds]
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/tool_shell_process.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/wake/loop_runner.hpp"
#include "base/runtime.hpp"
#include "local_shell_bench.hpp"
#include "rounds.hpp"

using namespace velmora;

// Measures what the loop runner adds around one tool call. It sets up a session, a run and three
// process entries under one chat, builds one tool over them, and calls that tool in turn through
// the runner and through a plain tool set. Both sides run their calls one after another inside a
// single task on the runtime, and the total is divided by the number of calls. The run, the
// session key and the entries must agree on "r1" and "chat-bench", since they describe the same
// chat.
int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::err);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    constexpr int kCalls = 2000;
    runtime::start();

    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto registry = std::make_shared<LocalShellRegistry>();
    auto chat = bench::insert_chat_session(*sessions, "r1", "chat-bench");
    auto proc = ClientShell::spawn(bench::sh(), "true", [](std::string) -> boost::asio::awaitable<void> { co_return; });
    // The process has ended before it is registered, so the entries describe a finished one and
    // nothing runs in the background during the timing.
    bench::on_runtime(proc.wait_exit());
    for (int i = 0; i < 3; ++i) {
        // All three entries are built from the same finished process; only the id and the command
        // text differ. The make commands are just text for the listing and are never run.
        ShellProcessEntry entry(proc);
        entry.chat_id = "chat-bench";
        entry.process_id = "p" + std::to_string(i);
        entry.command = "make -j" + std::to_string(i + 1);
        registry->insert(entry);
    }
    // One tool object serves both sides, so a difference in time comes from the way it is called.
    const auto tool = ToolShellProcessList(std::make_shared<ToolManager>(), registry, sessions).as_kiln_tool(nullptr);
    auto run = std::make_shared<AiRunContext>(AiRunContext::make("r1", kiln_agent::Agent{}, "p", AiRunFlags{}, 1,
                                                                 std::make_shared<SharedHistory>(), 1,
                                                                 std::string("chat-bench"), nullptr, {}, {}));
    auto source = WakeSource::make(WakeSourceKind::Loop, "loop-1", "processes", "exited", chat);
    auto pattern = WakeRegex::compile("exited");
    // The compile result is a variant: std::get throws if it does not hold a regex, so a bad
    // pattern would end the setup instead of being timed.
    LoopRunner runner{"{}",
                      tool,
                      source,
                      std::chrono::milliseconds(5000),
                      std::get<WakeRegex>(std::move(pattern)),
                      nullptr,
                      RunContextRef(run),
                      nullptr,
                      sessions};

    std::vector<double> ours, anchor;
    // Adds up the output sizes of both sides, so the results are used and a run without any output
    // can be noticed at the end.
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        // The sample is seconds per call: 0.04 s for 2000 calls is 0.00002 s, which the factor 1e6
        // in the report shows as 20 us. Handing the task to the runtime is paid once per 2000
        // calls, not per call.
        ours.push_back(bench::seconds([&] {
                           bench::on_runtime([&]() -> boost::asio::awaitable<void> {
                               for (int i = 0; i < kCalls; ++i) {
                                   auto out = co_await runner.invoke();
                                   // A result of another kind than text adds nothing to the sum
                                   // and does not stop the loop.
                                   if (auto* text = std::get_if<std::string>(&out)) sink += text->size();
                               }
                           }());
                       }) /
                       kCalls);
        anchor.push_back(bench::seconds([&] {
                             bench::on_runtime([&]() -> boost::asio::awaitable<void> {
                                 // The set is built inside the timed part, but once per round, so
                                 // its cost is spread over 2000 calls. The vector takes a copy of
                                 // the tool, which leaves the original for the runner and the next
                                 // round.
                                 std::vector<kiln_agent::DynamicTool> alone{tool};
                                 const auto set = kiln_agent::ToolSet::from_dynamic_tools(std::move(alone));
                                 for (int i = 0; i < kCalls; ++i) {
                                     // A new context for each call, with the run put in by hand;
                                     // this is part of the anchor's time.
                                     kiln_agent::ToolContext ctx;
                                     ctx.insert(RunContextRef(run));
                                     auto out = co_await set.execute(tool.name(), R"({"__internal_call_id":"c1"})", ctx);
                                     sink += out.model_content().size();
                                 }
                             }());
                         }) /
                         kCalls);
    }
    bench::report("LoopRunner::invoke of shell_process_list, beside its dispatch through a ToolSet", "us", 1e6, ours,
                  anchor, 1.2);
    if (sink == 0) std::printf("no output\n");
    return 0;
}
