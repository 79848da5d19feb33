// The approval gate's pass for a call settled by a remembered allow, with
// 1,000 command rules and 10,000 remembered approvals in a real app.db,
// beside serialising the same arguments and the SHA-256 of their canonical
// text alone (what any pass must do to know the call). The question event
// goes to the event service; the chat is marked as being deleted so that the
// event's row, which a pass only queues, is not written during the rounds.
// Alternating rounds; each prints ours, the anchor and their ratio.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/approval/conflict_subject.hpp"
#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/agent/agent_build.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/hash_util.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/key_store.hpp"
#include "kiln_bench.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {
// Fills a temporary database with rules and remembered approvals, one of them carrying the hash of
// the call under test, and then times the gate on that call. The two argument structs stand in for
// a shell tool's arguments, and the same `args` object feeds the stored hash, the gate passes and
// the anchor. Set-up order matters: daos are started before the services use them, the session
// entry exists before its chat is marked, and `is_remembered` must hold before the first timed
// pass.
struct BenchCommand {
    std::string command;
    std::optional<std::string> cwd;
};
VELMORA_JSON(BenchCommand, (command, cwd))
struct BenchShellArgs {
    std::vector<BenchCommand> commands;
    std::optional<std::uint64_t> timeout_secs;
    // Appears in JSON as `__internal_call_id`, through the rename option below, and not under the
    // member's name.
    std::optional<std::string> internal_call_id;
};
VELMORA_JSON(BenchShellArgs, (commands, timeout_secs, internal_call_id))
VELMORA_JSON_OPTIONS(BenchShellArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::BenchCommand);
VELMORA_JSON_IMPL(velmora::BenchShellArgs);

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// On the process runtime, as tools run: its awaits resume on its own workers.
void run_on_runtime(boost::asio::awaitable<void> task) {
    // The strand keeps the task's steps from running at the same time even though different
    // workers may resume it. The caller blocks until the end, and an exception in the task is
    // thrown again by `get()`.
    boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(task), boost::asio::use_future).get();
}

// Makes 64 random hex digits, the length of a SHA-256 in hex, so filler rows look like real
// hashes. 16 divides the generator's range evenly, so every digit is equally likely.
std::string hex64(std::mt19937_64& gen) {
    static const char* digits = "0123456789abcdef";
    std::string s(64, '0');
    for (auto& c : s) c = digits[gen() % 16];
    return s;
}

}  // namespace

int main() {
    // Keeps messages below warning level out of the output and out of the timed passes.
    spdlog::set_level(spdlog::level::warn);
    runtime::start();
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    // A fixed seed, so the filler hashes are the same in each run.
    std::mt19937_64 gen{20261220};
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-gate-" + std::to_string(gen()));
    std::filesystem::create_directories(dir);
    {
        // Everything that uses the database lives in this block, so it is destroyed before the
        // directory is removed below.
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        factory->open(DataConnFactory::db_file(dir));
        auto item_dao = std::make_shared<AiChatItemDao>(factory);
        run_on_runtime(item_dao->start());
        auto memory_dao = std::make_shared<AiChatMemoryDao>(factory);
        run_on_runtime(memory_dao->init());
        auto snapshot_dao = std::make_shared<AiChatMemorySnapshotDao>(factory);
        run_on_runtime(snapshot_dao->init());
        auto rule_dao = std::make_shared<CommandRuleDao>(factory);
        run_on_runtime(rule_dao->start());
        auto allow_dao = std::make_shared<CommandAllowDao>(factory);
        run_on_runtime(allow_dao->start());
        auto config_dao = std::make_shared<ConfigDao>(factory);
        run_on_runtime(config_dao->start());
        auto config = std::make_shared<ConfigService>(config_dao);
        // The default configuration has to be in place before `mutate` changes a field of it.
        run_on_runtime(config->ensure_default_config());
        // Two user danger words, neither of which occurs in the commands of the call.
        run_on_runtime(config->mutate([](entity::config::Model& m) { m.danger_words = "corpwipe, zz-deploy"; }));

        auto sessions = std::make_shared<ChatSessionCacheManager>();
        auto ws = std::make_shared<WsManager>();
        auto items = std::make_shared<AiChatItemService>(item_dao);
        auto memory = std::make_shared<AiChatMemoryService>(memory_dao,
                                                            std::make_shared<AiChatMemorySnapshotService>(snapshot_dao));
        // Gets the same `sessions` object as the gate, so the entry and the deletion mark set
        // below are seen by both.
        auto agents = std::make_shared<AgentService>(ws, items, memory, sessions);
        auto rules = std::make_shared<CommandRuleService>(rule_dao);
        auto allows = std::make_shared<CommandAllowService>(allow_dao);
        auto gate = std::make_shared<ToolConflictManager>(agents, config, nullptr, rules, allows, sessions);

        // 1,000 rules, none deciding the call's commands; 10,000 remembered approvals, one of them the call's.
        std::vector<entity::command_rule::Model> rule_rows;
        for (int i = 0; i < 1000; ++i) {
            entity::command_rule::Model r;
            // The pattern is a JSON array stored as text; for i = 3 it is ["tool3",["up","down"]].
            // No command of the call starts with such a name.
            r.pattern = nlohmann::json::array({"tool" + std::to_string(i), nlohmann::json::array({"up", "down"})}).dump();
            // The decisions cycle through 1, 2 and 3: rows 0, 1 and 2 get them in that order and
            // row 3 starts again at 1.
            r.decision = static_cast<std::int16_t>(1 + i % 3);
            // Odd rows have an empty device id, while even ones name a device of their own, such
            // as "dev-4".
            r.device_id = i % 2 ? "" : "dev-" + std::to_string(i);
            r.created_at = i;
            rule_rows.push_back(std::move(r));
        }
        run_on_runtime([&]() -> boost::asio::awaitable<void> { co_await rule_dao->insert_batch(std::move(rule_rows)); }());
        BenchShellArgs args;
        args.commands = {{"tar czf /srv/backup/app.tgz /srv/app", "/srv"}, {"sha256sum /srv/backup/app.tgz", std::nullopt}};
        args.timeout_secs = 600;
        args.internal_call_id = "abcdefghijklmnopqrstu";
        // Taken from the same `args` that the timed passes hand to the gate, so the stored hash
        // and the call's hash agree. Keep `args` unchanged from here on.
        const auto subject = ConflictSubject::from_args(json::to_value(args).raw());
        std::vector<entity::command_allow::Model> allow_rows;
        for (int i = 0; i < 10000; ++i) {
            entity::command_allow::Model a;
            a.tool_id = i % 4 ? "shell_exec" : "sftp_fs";
            a.device_id = i % 3 ? "__local__" : "dev-" + std::to_string(i);
            // Row 5000 carries the call's hash; the other 9,999 get random ones.
            a.command_hash = i == 5000 ? subject.hash : hex64(gen);
            a.command_preview = "preview " + std::to_string(i);
            a.trusted_at = i;
            // By the patterns above, row 5000 would be "sftp_fs", since 5000 is divisible by 4,
            // and would not fit the call. Its device is already "__local__" (5000 % 3 is 2), but
            // setting it here keeps the row right if the pattern changes.
            if (i == 5000) a.tool_id = "shell_exec", a.device_id = "__local__";
            allow_rows.push_back(std::move(a));
        }
        // In batches: one statement takes at most 32,766 values.
        for (std::size_t from = 0; from < allow_rows.size(); from += 2000) {
            // Five batches of 2,000 rows. At that size up to 16 values per row stay below the
            // limit (32,000), so a wider table would need smaller batches. `std::min` stops the
            // last batch at the end of the vector.
            std::vector<entity::command_allow::Model> part(allow_rows.begin() + from,
                                                           allow_rows.begin() + std::min(allow_rows.size(), from + 2000));
            run_on_runtime([&]() -> boost::asio::awaitable<void> { co_await allow_dao->insert_batch(std::move(part)); }());
        }

        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-bench";
        // The key "r1" is the request id of the run context below, and the chat id is the same in
        // the entry, the mark and that context. If one differs, the gate works without the
        // prepared session.
        sessions->insert("r1", std::make_shared<ChatSessionCacheEntry>(
                                   "", 0, std::make_shared<SharedHistory>(), entity::ai_provide::Model{}, "item-1",
                                   std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                   CancellationToken{}));
        sessions->mark_deleting("chat-bench");
        auto run_ctx = std::make_shared<AiRunContext>(AiRunContext::make(
            "r1", kiln_agent::Agent{}, "p", AiRunFlags{}, 1, std::make_shared<SharedHistory>(), 1,
            std::string("chat-bench"), nullptr, {}, CancellationToken{}));

        // The call must be settled by the remembered allow (else the pass would wait for an answer).
        if (!gate->is_remembered("shell_exec", subject)) {
            std::printf("the call is not remembered: the set-up is wrong\n");
            return 1;
        }

        const int rounds = bench::rounds(7);
        // All passes of a round run inside one coroutine, so the hop to the runtime is paid once
        // and spread over 20,000 passes.
        constexpr int kPasses = 20000;
        std::vector<double> ours, anchor, ratios;
        std::size_t sink = 0;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            run_on_runtime([&]() -> boost::asio::awaitable<void> {
                // Each pass is awaited before the next begins, so the figure is the time of a
                // single pass with no overlap.
                for (int i = 0; i < kPasses; ++i) co_await gate->confirm_before_execute(*run_ctx, "call-1", "shell_exec", args);
            }());
            ours.push_back(bench::seconds_since(t0) / kPasses);
            t0 = Clock::now();
            for (int i = 0; i < kPasses; ++i) {
                // Serialised again in each iteration, because this step is part of what the anchor
                // measures. The loop runs on the main thread, without the runtime.
                const auto v = json::to_value(args);
                // Each digest adds 64 characters, so a round adds 1,280,000 to `sink`.
                sink += hash_util::sha256_hex(ConflictSubject::canonical(v.raw())).size();
            }
            anchor.push_back(bench::seconds_since(t0) / kPasses);
            ratios.push_back(ours.back() / anchor.back());
            std::printf("  round %d: gate pass %7.2f us, anchor %7.2f us, ratio %.2f\n", r + 1, ours.back() * 1e6,
                        anchor.back() * 1e6, ratios.back());
        }
        // The rounds stay in order in `ratios`; the copy is sorted for the range and the median,
        // which for 7 rounds is the fourth value.
        auto sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf("gate pass settled by a remembered allow (1,000 rules, 10,000 remembered rows)\n"
                    "  ours:   median %.2f us\n  anchor: median %.2f us (serialise the arguments, sha256_hex of their "
                    "canonical text)\n  ratio:  median %.2f, range %.2f-%.2f (aim <= 5)\n",
                    bench::median(ours) * 1e6, bench::median(anchor) * 1e6, sorted[sorted.size() / 2], sorted.front(),
                    sorted.back());
        // Reads `sink` so that the hashing has a visible use and cannot be optimised away. After
        // any round it is above zero, and nothing is printed.
        if (sink == 0) std::printf("\n");
    }
    // Comes after the block, when the factory and the daos that used the database file are gone.
    std::filesystem::remove_all(dir);
    return 0;
}
