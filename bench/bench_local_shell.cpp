// The local command tool's own cost: a batch of 20 `true` through the batch
// runner (registry, live pushes, done push) beside 20 bare spawns and waits
// of the same command, and 64 MiB of output through a step's output path
// (decode, live chunk push, 8 MiB kept) beside the same command with a
// callback that does nothing. Alternating rounds; resident memory before and
// after the output rounds and their peak, and what the allocator holds; the
// output path alone, fed the same chunks in process.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "ai/tools/shell/tool_local_shell.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "local_shell_bench.hpp"
#include "rounds.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace {

using namespace velmora;

using bench::on_runtime;
using bench::sh;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "VmRSS:     1234 kB" gives 1234: stol skips the blanks after the colon
        // and stops before the unit. The colon in the prefix makes the whole field name match.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    // A field that is not listed gives -1, which no real size can be.
    return -1;
}

}  // namespace

// Builds the tool and its push services by hand over a temporary database, then measures in three
// stages: batches of commands, large output from a real process, and the same output callbacks fed
// directly. The stages share one run, one session and one chat id, so the order matters for the
// memory figures: the batch rounds have already run when the first resident size is read.
int main() {
    // Messages below error level are dropped, so logging adds little to the timings.
    spdlog::set_level(spdlog::level::err);
    runtime::start();
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-shell-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        factory->open(DataConnFactory::db_file(dir));
        auto item_dao = std::make_shared<AiChatItemDao>(factory);
        // The tables' start and init calls are finished one after another before a service is
        // built over them.
        on_runtime(item_dao->start());
        auto memory_dao = std::make_shared<AiChatMemoryDao>(factory);
        on_runtime(memory_dao->init());
        auto snapshot_dao = std::make_shared<AiChatMemorySnapshotDao>(factory);
        on_runtime(snapshot_dao->init());
        auto config_dao = std::make_shared<ConfigDao>(factory);
        on_runtime(config_dao->start());
        auto config = std::make_shared<ConfigService>(config_dao);
        on_runtime(config->ensure_default_config());

        // This one session manager goes to the agents, the wake bus, the pushes, the supervisor
        // and the tool, so the session inserted below as "r1" is the one they all look in.
        auto sessions = std::make_shared<ChatSessionCacheManager>();
        auto ws = std::make_shared<WsManager>();
        auto items = std::make_shared<AiChatItemService>(item_dao);
        auto memory = std::make_shared<AiChatMemoryService>(memory_dao,
                                                            std::make_shared<AiChatMemorySnapshotService>(snapshot_dao));
        auto agents = std::make_shared<AgentService>(ws, items, memory, sessions);
        auto registry = std::make_shared<LocalShellRegistry>();
        auto wake = std::make_shared<WakeBus>(sessions);
        auto chunks = std::make_shared<ToolCallChunkPush>(agents, sessions);
        auto daemon = std::make_shared<ShellDaemonPush>(wake, ws, registry);
        // The tool takes these parts over by move. chunks and daemon are also kept as locals,
        // because the output rounds build their callback chain from them without going through the
        // tool.
        ToolLocalShell::Parts p;
        p.wake = wake;
        p.manager = std::make_shared<ToolManager>();
        p.config = config;
        p.daemon = daemon;
        p.done = std::make_shared<ToolCallDonePush>(agents, sessions);
        p.supervise_push = std::make_shared<ToolSupervisePush>(agents, sessions);
        p.chunks = chunks;
        p.registry = registry;
        p.supervise = std::make_shared<FlowShellSupervise>(std::make_shared<AgentSupervise>(nullptr), sessions);
        p.sessions = sessions;
        const ToolLocalShell shell(std::move(p));

        auto chat = std::make_shared<ReqChatContext>();
        chat->ai_chat_id = "chat-bench";
        auto session = std::make_shared<ChatSessionCacheEntry>(
            "", 0, std::make_shared<SharedHistory>(), entity::ai_provide::Model{}, "item-1",
            std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat, ToolList{}, CancellationToken{});
        // The key must be the id given to AiRunContext::make below, "r1", and the session's chat
        // must carry the same "chat-bench" as the run.
        sessions->insert("r1", session);
        // The rows of the done events are queued only, not written during the rounds.
        sessions->mark_deleting("chat-bench");
        auto run = std::make_shared<AiRunContext>(AiRunContext::make("r1", kiln_agent::Agent{}, "p", AiRunFlags{}, 1,
                                                                     std::make_shared<SharedHistory>(), 1,
                                                                     std::string("chat-bench"), nullptr, {}, {}));
        // One step serves all the batches; only its call id changes from batch to batch.
        StepContext step;
        step.shell_id = "linux.sh";
        step.shell = sh().get().shell_descr;
        step.run = run;
        step.session = session;
        step.cpu_percent = 100;

        const int rounds = bench::rounds_from_env(5);
        std::vector<ShellCommandSpec> batch(20, ShellCommandSpec{"true", std::nullopt, std::nullopt, std::nullopt, false});
        std::vector<double> ours, anchor;
        int batch_calls = 0;
        bench::alternate(
            rounds, 1,
            [&] {
                // The counter lives outside the callback, so batches get call-0, call-1 and so on,
                // and no id comes back in a later round.
                step.call_id = "call-" + std::to_string(batch_calls++);
                on_runtime([&]() -> boost::asio::awaitable<void> {
                    kiln_agent::ToolContext ctx;
                    co_await shell.run_batch(step, batch, ctx);
                }());
            },
            [&] {
                on_runtime([&]() -> boost::asio::awaitable<void> {
                    // One process at a time: the next is spawned only after the previous one was
                    // waited for, so the anchor is the sum of 20 spawns and waits with no overlap.
                    for (int i = 0; i < 20; ++i) {
                        auto proc = ClientShell::spawn(sh(), "true", [](std::string) -> boost::asio::awaitable<void> { co_return; });
                        co_await proc.wait_exit();
                    }
                }());
            },
            ours, anchor);
        // Samples are in seconds; the factor 1e3 turns them into the milliseconds named by the
        // unit.
        bench::report("a batch of 20 `true` through the batch runner beside 20 bare spawns and waits", "ms", 1e3, ours,
                      anchor, 1.25);

        // 67108864 is 64 x 1,048,576 bytes. The doubled backslash leaves \0 for tr, which turns
        // the zero bytes into the letter a, so the output is plain text.
        const std::string big = "head -c 67108864 /dev/zero | tr '\\0' 'a'";
        // The vectors are used again; without clearing, the batch times would be mixed into the
        // output medians.
        ours.clear();
        anchor.clear();
        const long rss_before = status_kib("VmRSS");
        int output_calls = 0;
        bench::alternate(
            rounds, 1,
            [&] {
                const std::string call_id = "out-" + std::to_string(output_calls++);
                // Declared outside the coroutine because the buffer itself is local to it and may
                // be gone when the size is checked.
                std::uint64_t kept = 0;
                on_runtime([&]() -> boost::asio::awaitable<void> {
                    auto output = std::make_shared<OutputBuffer>(ShellProcessEntry::kOutputCap);
                    auto last = std::make_shared<LastOutputTime>();
                    // The callbacks nest from the inside out: live is wrapped by stamped, and
                    // stamped by path. A chunk from the process therefore enters the daemon's
                    // wrapper first. All three get the same buffer, and each move hands the inner
                    // callback to its wrapper, so only path may be used afterwards.
                    auto live = chunks->build_shell_chunk_callback(run, call_id, "shell_exec", output);
                    auto stamped = local_shell_wake::wrap_chunk_callback(output, last, std::move(live));
                    auto path = daemon->wrap_chunk_callback(std::move(stamped), output, "chat-bench", call_id,
                                                            std::make_shared<std::atomic<bool>>(false));
                    auto proc = ClientShell::spawn(sh(), big, std::move(path));
                    co_await proc.wait_exit();
                    // The buffer is shared with the callbacks, so it is read under its mutex. No
                    // co_await follows, so the lock is never held across a suspension.
                    std::lock_guard lock(output->mu);
                    kept = output->kept().size();
                }());
                // 64 MiB went in, so the buffer should be exactly full at its cap. Another size
                // means that the path did other work than intended; it is only printed, and the
                // round still counts.
                if (kept != ShellProcessEntry::kOutputCap)
                    std::printf("  kept %llu bytes, not 8 MiB\n", static_cast<unsigned long long>(kept));
            },
            [&] {
                on_runtime([&]() -> boost::asio::awaitable<void> {
                    auto proc = ClientShell::spawn(sh(), big, [](std::string) -> boost::asio::awaitable<void> { co_return; });
                    co_await proc.wait_exit();
                }());
            },
            // Between rounds: the live chunks stay in the chat's item cache until the round ends.
            [&] {
                items->drop_item_cache("chat-bench");
                return false;
            },
            ours, anchor);
        bench::report("64 MiB of output through a step's output path beside the same command with a callback that does "
                      "nothing",
                      "ms", 1e3, ours, anchor, 1.5);
        // Where ours goes: the same path fed the run's 8192 chunks in process, no command behind it.
        std::vector<double> alone;
        for (int r = 0; r < 3; ++r) {
            const std::string call_id = "alone-" + std::to_string(r);
            // 8192 pieces of 8192 bytes are 67,108,864 bytes, the same 64 MiB as the command
            // writes.
            const std::string piece(8192, 'a');
            alone.push_back(bench::seconds([&] {
                on_runtime([&]() -> boost::asio::awaitable<void> {
                    // A fresh buffer per round, so each one starts empty and goes through filling
                    // up to the cap again.
                    auto output = std::make_shared<OutputBuffer>(ShellProcessEntry::kOutputCap);
                    auto live = chunks->build_shell_chunk_callback(run, call_id, "shell_exec", output);
                    auto stamped = local_shell_wake::wrap_chunk_callback(output, std::make_shared<LastOutputTime>(),
                                                                         std::move(live));
                    auto path = daemon->wrap_chunk_callback(std::move(stamped), output, "chat-bench", call_id,
                                                            std::make_shared<std::atomic<bool>>(false));
                    // Each call is awaited before the next, so the chunks pass in order and never
                    // overlap.
                    for (int i = 0; i < 8192; ++i) co_await path(piece);
                }());
            }));
            // Outside the timed lambda, so dropping the cached chunks is not counted, and the next
            // round does not start on top of them.
            items->drop_item_cache("chat-bench");
        }
        std::printf("  median: the output path alone, the same 8192 chunks fed in process, %.2f ms\n",
                    bench::median(alone) * 1e3);
        // The "after" value is read here, so it also covers the in-process rounds. VmHWM is the
        // peak of the whole process life, not of the output rounds alone, so a higher peak in the
        // batch rounds would show here as well.
        std::printf("resident memory: %ld KiB before the output rounds, %ld KiB after, peak %ld KiB\n", rss_before,
                    status_kib("VmRSS"), status_kib("VmHWM"));
        // Resident memory alone cannot tell live data from freed blocks that the allocator holds
        // on to; these two figures separate them. They are in bytes, and the shift by 10 gives
        // KiB: 10,485,760 prints as 10240.
        const struct mallinfo2 heap = ::mallinfo2();
        std::printf("heap after: %zu KiB in use, %zu KiB free in the allocator\n", heap.uordblks >> 10, heap.fordblks >> 10);
    }
    // The block above has closed, so its own pointers to the services and the database factory are
    // released before the directory goes.
    std::filesystem::remove_all(dir);
    return 0;
}
