// The chat flow's per-turn work beside the primitive each stands on, in the
// same run, alternating rounds:
//   1. parse_ref_tokens over a 1 MiB message holding 10,000 tokens, beside
//      PCRE2 (JIT) finding every match of "@\[[a-z]+:[^]]+]" in the same text;
//   2. build_addon_messages of a message naming 10 stored devices, beside the
//      ten DeviceService reads of those devices and system_info alone.
// Each prints ours, the anchor and their ratio per round, then the median and range.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/flow/flow_agent_chat.hpp"
#include "ai/flow/ref_tokens.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/config/app_config.hpp"
#include "base/dao/dao_ai_chat.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/key_store.hpp"
#include "rounds.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_system_util.hpp"

namespace {

using namespace velmora;
// Each round adds one figure to the anchor's list and one to ours, so both lists end with nine
// entries, and entry r of either list comes from round r.
constexpr int kRounds = 9;

using bench::report;
using bench::run;
using bench::seconds;

// ---- 1. the token parser beside PCRE2

std::string token_message() {
    // The key cycles with i % 5, so each of the five appears in 2,000 of the 10,000 tokens. For i
    // = 7 the remainder is 2 and the token is "@[localpath:id-7]".
    static constexpr const char* kKeys[] = {"device", "group", "localpath", "skill", "mcpserver"};
    // The seed is fixed and the standard defines this generator's output exactly, so every run
    // parses the same text and its figures can be compared with those of another run.
    std::mt19937 gen(11);
    std::string text;
    const std::string filler = "please check the disk usage and the nginx logs on 主机 before noon; ";
    for (int i = 0; i < 10000; ++i) {
        text += filler.substr(0, 20 + gen() % 40);
        text += "@[" + std::string(kKeys[i % 5]) + ":id-" + std::to_string(i) + "] ";
        text += filler.substr(0, gen() % 20);
    }
    while (text.size() < (1u << 20)) text += filler;
    // The loop above pads the text to at least 1,048,576 bytes. The filler holds no "@", so
    // padding adds bytes for both scanners to cross but leaves the token count at 10,000.
    return text;
}

// Both sides scan one shared string in full. Text, compiled pattern and match data are made before
// the rounds, so that neither side's time includes setup.
void bench_parse() {
    const std::string text = token_message();
    int err = 0;
    PCRE2_SIZE offset = 0;
    // A "]" directly after "[^" is a literal in PCRE2, so "[^]]+" takes everything up to the next
    // closing bracket. The raw string saves doubling the backslash.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(@\[[a-z]+:[^]]+])"), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                                   &err, &offset, nullptr);
    // pcre2_jit_compile returns 0 only on success, and pcre2_jit_match below needs the compiled
    // machine code. Without it there is no anchor, so the run stops here. The null test comes
    // first because the second call needs a pattern.
    if (!re || pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) != 0) throw std::runtime_error("pcre2 jit unavailable");
    // One block, sized for this pattern's groups, is reused by each match. pcre_all overwrites it,
    // so two calls of pcre_all must not overlap.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    auto pcre_all = [&] {
        std::size_t n = 0;
        PCRE2_SIZE at = 0;
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        while (pcre2_jit_match(re, subject, text.size(), at, 0, md, nullptr) > 0) {
            // The second ovector entry is the offset just past the match, where the next search
            // starts. The shortest possible match, such as "@[a:x]", has six characters, so the
            // offset moves forward each time and the loop ends.
            at = pcre2_get_ovector_pointer(md)[1];
            ++n;
        }
        return n;
    };
    // Both counts are taken once outside the timing and printed together, so a reader can see
    // whether the two sides find the same number of tokens.
    const std::size_t tokens = ref_tokens::parse_ref_tokens(text).size();
    const std::size_t matches = pcre_all();
    std::printf("message %zu bytes, %zu tokens, %zu pattern matches\n", text.size(), tokens, matches);
    constexpr int kReps = 20;
    std::vector<double> ours, anchor;
    // Results are added to a volatile, so the compiler has to keep the calls whose time is
    // measured.
    volatile std::size_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        // The anchor goes first in every round and ours follows at once, so a slow change of
        // machine load touches both halves of a ratio. Dividing by kReps gives the seconds of one
        // pass.
        anchor.push_back(seconds([&] {
                             for (int i = 0; i < kReps; ++i) sink = sink + pcre_all();
                         }) /
                         kReps);
        ours.push_back(seconds([&] {
                           for (int i = 0; i < kReps; ++i) sink = sink + ref_tokens::parse_ref_tokens(text).size();
                       }) /
                       kReps);
    }
    report("parse_ref_tokens (1 MiB, 10,000 tokens) beside PCRE2 JIT matching the token pattern", "ms", 1e3, ours,
           anchor, 1.5);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
}

// ---- 2. the addon build beside its reads

struct DirResolver : AppDataDirResolver {
    // Has to be set before AppConfig is started with this resolver, since app_data_dir hands back
    // whatever it holds at that moment.
    std::filesystem::path dir;
    std::filesystem::path app_data_dir() const override { return dir; }
};

// Builds a working set of services over a temporary directory, stores 50 devices, and times the
// addon build against plain reads of the same ten devices through the same DeviceService.
void bench_addon() {
    // Seeded from the system's random source, unlike the parser's text, so that each run gets its
    // own directory name and does not meet the files of another run.
    static std::mt19937_64 gen{std::random_device{}()};
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
    std::filesystem::create_directories(dir);
    {
        // The inner block ends the life of the registry and the service pointers before the
        // directory is removed below.
        AppRegistry app;
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        run(factory->start());
        // The start order matters: first the connection factory, then the migrator, then the DAOs,
        // and only then the services that are used on top of them.
        run(app.require<DataMigrator>()->start());
        auto resolver = std::make_shared<DirResolver>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        app.add(config);
        run(app.require<ConfigDao>()->start());
        run(app.require<DeviceDao>()->start());
        run(app.require<GroupDao>()->start());
        run(app.require<Group2DeviceDao>()->start());
        run(app.require<ConfigSshDao>()->start());
        run(app.require<ConfigTelnetDao>()->start());
        run(app.require<ConfigRdpDao>()->start());
        run(app.require<ConfigFtpDao>()->start());
        run(app.require<ConfigSnmpDao>()->start());
        run(app.require<AiChatDao>()->start());
        run(app.require<AiChatItemDao>()->start());
        run(app.require<GroupService>()->start());
        run(app.require<ConfigService>()->ensure_default_config());
        auto devices = app.require<DeviceService>();
        auto system = app.require<SystemInfoService>();
        auto flow = app.require<FlowAgentChat>();
        auto sessions = app.require<ChatSessionCacheManager>();

        // Holds the ids of exactly the devices the message names, so the anchor reads the same ten
        // records that the addon build is asked about.
        std::vector<std::string> ids;
        std::string message = "free disk space on";
        for (int i = 0; i < 50; ++i) {
            entity::device::Model d;
            d.id = id_factory::uuid();
            d.name = "web-" + std::to_string(i);
            d.host = "10.0.0." + std::to_string(i);
            d.type = 1;
            d.profile = "nginx edge node, rack " + std::to_string(i);
            // The lambda captures nothing and takes its values as parameters, because parameters
            // are kept in the coroutine's own frame while captures would live in the lambda
            // object. The device is copied, so d.id is still there for the token below.
            run([](std::shared_ptr<DeviceService> s, entity::device::Model d) -> boost::asio::awaitable<void> {
                co_await s->insert(std::move(d));
            }(devices, d));
            if (i < 10) {
                ids.push_back(d.id);
                message += " @[device:" + d.id + "]";
            }
        }
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-bench";
        auto history = std::make_shared<SharedHistory>();
        // The session is stored under "r1", the id that build_addon_messages is called with, and
        // it shares the history object that ours_once passes along.
        sessions->insert("r1", std::make_shared<ChatSessionCacheEntry>(
                                   "", 100000, history, entity::ai_provide::Model{}, "item-run",
                                   std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                   CancellationToken{}));

        auto ours_once = [&] {
            auto addon = run(flow->build_addon_messages("r1", message, history));
            if (addon.size() != 3) throw std::runtime_error("expected three addon messages");
            // Takes the addon messages out of the history again, so that repeat 50 works on the
            // same history as repeat 1. This removal is part of our measured time.
            FlowAgentChat::remove_addon_messages(*history, addon);
        };
        auto anchor_once = [&] {
            for (const auto& id : ids) {
                if (!run(devices->find_by_id(id))) throw std::runtime_error("device missing");
            }
            (void)run(system->system_info());
        };
        // One untimed call of each side first, so that costs of a first call do not land in round
        // one. It also brings out a wrong message count or a missing device before anything is
        // timed.
        ours_once();
        anchor_once();
        // One anchor round thus makes 50 x 10 = 500 device reads and 50 system_info calls.
        constexpr int kReps = 50;
        std::vector<double> ours, anchor;
        for (int r = 0; r < kRounds; ++r) {
            anchor.push_back(seconds([&] {
                                 for (int i = 0; i < kReps; ++i) anchor_once();
                             }) /
                             kReps);
            ours.push_back(seconds([&] {
                               for (int i = 0; i < kReps; ++i) ours_once();
                           }) /
                           kReps);
        }
        report("build_addon_messages (10 referenced of 50 stored devices) beside 10 DeviceService reads + system_info",
               "us", 1e6, ours, anchor, 1.5);
        sessions->remove("r1");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// An optional first argument picks one part: "parse" or "addon". With no argument both run; any
// other word runs neither and still returns 0.
int main(int argc, char** argv) {
    runtime::start();
    // Set before the benchmarks, so that log lines below warning level are not written inside the
    // timed sections.
    spdlog::set_level(spdlog::level::warn);
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "parse") bench_parse();
    if (only.empty() || only == "addon") bench_addon();
    return 0;
}
