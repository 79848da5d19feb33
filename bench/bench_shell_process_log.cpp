// "shell_process_log" with its default tail over an entry of 300,000 lines
// (about 8 MiB, the most an entry keeps) beside `tail -n 200` of the same
// text from a file, spawned in the same run. Alternating rounds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/tool_shell_process.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "local_shell_bench.hpp"
#include "rounds.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

using bench::on_runtime;
using bench::sh;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::err);
    runtime::start();
    const auto file = std::filesystem::temp_directory_path() / ("velmora-bench-log-" + std::to_string(::getpid()));
    std::string text;
    for (int i = 0; i < 300000; ++i) text += "build step " + std::to_string(i) + " ok, 17 files\n";
    std::ofstream(file, std::ios::binary) << text;

    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto registry = std::make_shared<LocalShellRegistry>();
    bench::insert_chat_session(*sessions, "r1", "chat-bench");
    auto proc = ClientShell::spawn(sh(), "true", [](std::string) -> boost::asio::awaitable<void> { co_return; });
    on_runtime(proc.wait_exit());
    ShellProcessEntry entry(proc);
    entry.chat_id = "chat-bench";
    entry.process_id = "p1";
    entry.command = "make";
    {
        std::lock_guard lock(entry.output_buf->mu);
        entry.output_buf->append(text);
    }
    registry->insert(entry);
    const auto tool = ToolShellProcessLog(std::make_shared<ToolManager>(), nullptr, registry, sessions).as_kiln_tool(nullptr);
    auto run = std::make_shared<AiRunContext>(AiRunContext::make("r1", kiln_agent::Agent{}, "p", AiRunFlags{}, 1,
                                                                 std::make_shared<SharedHistory>(), 1,
                                                                 std::string("chat-bench"), nullptr, {}, {}));
    const int rounds = bench::rounds_from_env(9);
    constexpr int kCalls = 20;
    std::vector<double> ours, anchor;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        on_runtime([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) {
                kiln_agent::ToolContext ctx;
                ctx.insert(RunContextRef(run));
                auto out = co_await tool.execute(R"({"process_id":"p1"})", ctx);
                const auto& parts = out.model_content();
                const std::string text =
                    out.error || parts.empty() ? std::string() : std::get<kiln_core::Text>(parts[0]).text;
                if (text.find("build step 299999 ok") == std::string::npos) std::printf("  no tail with the last line\n");
                sink += text.size();
            }
        }());
        ours.push_back(seconds_since(t0) / kCalls);
        t0 = Clock::now();
        on_runtime([&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kCalls; ++i) {
                auto got = std::make_shared<std::string>();
                auto tail = ClientShell::spawn(sh(), "tail -n 200 '" + file.string() + "'",
                                               [got](std::string chunk) -> boost::asio::awaitable<void> {
                                                   *got += chunk;
                                                   co_return;
                                               });
                co_await tail.wait_exit();
                sink += got->size();
            }
        }());
        anchor.push_back(seconds_since(t0) / kCalls);
    }
    std::printf("shell_process_log, default tail, over 300,000 lines (%zu bytes kept)\n", entry.output().size());
    bench::report("beside tail -n 200 of the same text from a file, spawned", "ms", 1e3, ours, anchor, 1.5);
    if (sink == 0) std::printf("\n");
    std::filesystem::remove(file);
    return 0;
}
