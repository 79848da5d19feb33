// The background decisions beside the primitive each stands on, in the same
// run: the model calls alternate call by call (the median of the pairs'
// ratios beside the rounds'), the parse in rounds that alternate which of
// the two goes first:
//   1. FlowShellSupervise::decide beside prompt_agent_with_turns of the same
//      agent and message (the scripted model peer answers at once);
//   2. parse_skill of a 1 MiB answer with prose around the object, beside
//      the JSON reader parsing the object alone;
//   3. a skill extraction answered in one model turn (task registered and
//      ended as the route does) beside prompt_agent_with_turns of the same
//      agent and message;
//   4. the same through the program's generate_skill route, signed in at
//      the account-service stand-in, beside prompt_agent_with_turns of the
//      agent and the message the program sent (its own tool catalogue);
//      then the floor any route could reach here: the anchor and a bare
//      signed-in exchange on the same connection, beside the anchor alone.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/flow/flow_agent_skill.hpp"
#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/config/app_config.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "platform/service/service_config.hpp"
#include "account_program.hpp"
#include "program_http.hpp"
#include "rounds.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/unary_answer.hpp"

namespace {

using namespace velmora;
using njson = nlohmann::json;
// Nine rounds unless VELMORA_BENCH_ROUNDS says otherwise.
int rounds() { return bench::rounds_from_env(9); }

using bench::report;
using bench::run;

test::Transcript unary_text(const std::string& text) {
    auto t = test::unary_text(text);
    t.framing = test::Transcript::Framing::Length;
    return t;
}

entity::ai_provide::Model row_for(const test::ModelPeer& peer) {
    entity::ai_provide::Model row;
    row.id = "bench-row";
    row.provider = 0;
    row.url = peer.url();
    // A model whose template switches thinking off: no warning per agent built.
    row.model = "o3";
    row.key = "sk-bench";
    return row;
}

// ---- 1. decide

// Three process tools shaped like the supervisor's (list, log, kill), each
// made and wrapped afresh whenever the set is asked for, as the real set does.
class ProcessTools final : public ShellProcessTools {
public:
    std::vector<kiln_agent::DynamicTool> build_tools() const override {
        std::vector<kiln_agent::DynamicTool> out;
        for (const char* name : {"shell_process_list", "shell_process_log", "shell_process_kill"}) {
            kiln_agent::DynamicTool tool(
                name, std::string("Inspects or ends the supervised background command: ") + name + ".",
                kiln_agent::Value::parse(
                    R"({"type":"object","properties":{"process_id":{"type":"string","description":"the process"},)"
                    R"("lines":{"type":"integer","description":"how many lines"}},"required":["process_id"]})"),
                [](kiln_agent::Value, kiln_agent::ToolContext&) -> boost::asio::awaitable<kiln_agent::ToolOutcome> {
                    co_return kiln_agent::ToolOutcome::success(kiln_core::ToolOutput::text("ok"));
                });
            out.push_back(ToolBaseOutWrap::wrap(std::move(tool), 10000, nullptr));
        }
        return out;
    }
};

// The output is held as the real entry holds it, and handed out as a copy.
class Process final : public ShellProcessView {
public:
    Process() {
        for (int i = 1; i <= 200; ++i) output_ += "step " + std::to_string(i) + ": compiling unit " + std::to_string(i) + "\n";
    }
    std::string output() const override { return output_; }
    std::string summary_text() const override { return "状态: 运行中 pid=42 已运行 12s"; }

private:
    std::string output_;
};

void bench_decide() {
    test::ModelPeer peer;
    peer.set_no_delay(true);
    peer.script({unary_text(R"({"action":"wait","wait_seconds":5,"reason":"still compiling"})")});
    auto supervise = std::make_shared<AgentSupervise>(std::make_shared<ProcessTools>());
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    FlowShellSupervise flow(supervise, sessions);
    auto chat = std::make_shared<ReqChatContext>();
    chat->ai_chat_id = "chat-bench";
    sessions->insert("r1", std::make_shared<ChatSessionCacheEntry>(
                               "", 0, std::make_shared<SharedHistory>(), row_for(peer), "item-1",
                               std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat, ToolList{},
                               CancellationToken{}));
    std::vector<kiln_core::Message> addons{kiln_core::Message::user(prompts::output_language_text(0))};
    auto agent0 = ProvideFactory::build_agent_without_thinking(row_for(peer), "", {});
    auto ctx = std::make_shared<AiRunContext>(AiRunContext::make("r1", agent0, "build the image", AiRunFlags{}, 10,
                                                                 std::make_shared<SharedHistory>(), 4, "chat-bench",
                                                                 nullptr, addons, CancellationToken{}));
    const Process view;
    const SuperviseRound round{3, "shell", 100};
    const std::string message = prompts::output_language_text(0) + "\n\n" + flow.decide_prompt(*ctx, view, round);
    const auto agent = supervise->build_ai_agent(row_for(peer));

    auto ours_once = [&] { (void)run(flow.decide(ctx, view, round)); };
    auto anchor_once = [&] { (void)run(prompt_agent_with_turns(agent, message, FlowShellSupervise::kMaxTurns)); };
    ours_once();
    anchor_once();
    std::vector<double> ours, anchor, pairs;
    bench::alternate_calls(rounds(), 300, ours_once, anchor_once, ours, anchor, pairs);
    report("decide beside prompt_agent_with_turns of the same agent and message", "ms", 1e3, ours, anchor, 1.05,
           std::move(pairs));
}

// ---- 2. parse_skill

void bench_parse() {
    std::string content;
    while (content.size() < (1u << 20) - 4096) content += "步骤：检查磁盘并清理日志。\\n";
    const std::string object = njson{{"name", "清理"}, {"description", "d"}, {"content", content}, {"sort", 100}}.dump();
    const std::string answer = "Here is the skill you asked for:\n\n" + object + "\n\nTell me if anything should change.";
    std::printf("answer %zu bytes, object %zu bytes\n", answer.size(), object.size());
    std::vector<double> ours, anchor;
    volatile std::size_t sink = 0;
    bench::alternate(
        rounds(), 20, [&] { sink = sink + FlowAgentSkill::parse_skill(answer).content.size(); },
        [&] { sink = sink + njson::parse(object)["content"].size(); }, ours, anchor);
    report("parse_skill of a 1 MiB answer with prose around it beside parsing the object alone", "ms", 1e3, ours, anchor,
           2.0);
}

// ---- 3. one extraction

struct DirResolver : AppDataDirResolver {
    std::filesystem::path dir;
    std::filesystem::path app_data_dir() const override { return dir; }
};

void bench_extract() {
    static std::mt19937_64 gen{std::random_device{}()};
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
    std::filesystem::create_directories(dir);
    test::ModelPeer peer;
    peer.set_no_delay(true);
    peer.script({unary_text(R"({"name":"N","description":"","content":"步骤1","sort":100})")});
    {
        AppRegistry app;
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        run(factory->start());
        run(app.require<DataMigrator>()->start());
        auto resolver = std::make_shared<DirResolver>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        app.add(config);
        run(app.require<ConfigDao>()->start());
        run(app.require<AiProvideDao>()->start());
        run(app.require<AiChatItemDao>()->start());
        run(app.require<ConfigService>()->ensure_default_config());
        (void)run(app.require<AiProvideDao>()->insert(row_for(peer)));
        auto flow = app.require<FlowAgentSkill>();

        FlowAgentSkill::Request req;
        req.ai_provide_id = "bench-row";
        req.key_points = "back up /etc every night and keep seven copies";
        const std::string message =
            prompts::output_language_text(0) + "\n\n" +
            FlowAgentSkill::build_user_prompt(false, req.key_points, std::nullopt, std::nullopt, std::nullopt,
                                              flow->build_tool_catalog());
        const auto agent = build_agent(row_for(peer), FlowAgentSkill::system_prompt(), flow->build_callable_tools(std::nullopt));

        auto ours_once = [&] {
            auto token = flow->begin_task("bench-task");
            (void)run(flow->extract(req, token));
            flow->end_task("bench-task");
        };
        auto anchor_once = [&] {
            (void)FlowAgentSkill::parse_skill(run(prompt_agent_with_turns(agent, message, FlowAgentSkill::kMaxTurns)));
        };
        ours_once();
        anchor_once();
        std::vector<double> ours, anchor, pairs;
        bench::alternate_calls(rounds(), 300, ours_once, anchor_once, ours, anchor, pairs);
        report("skill extraction in one model turn beside prompt_agent_with_turns of the same agent and message", "ms",
               1e3, ours, anchor, 1.1, std::move(pairs));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---- 4. generate_skill through the program's route

// The text of a recorded request's first user message.
std::string user_text(const test::ModelPeer::Request& r) {
    for (const auto& m : njson::parse(r.body).value("messages", njson::array())) {
        if (m.value("role", "") != "user") continue;
        if (m["content"].is_string()) return m["content"].get<std::string>();
        std::string text;
        for (const auto& part : m["content"]) text += part.value("text", "");
        return text;
    }
    return {};
}

void bench_route() {
    constexpr const char* kSkillKey = "你是Velmora技能提炼器";
    test::ModelPeer peer;
    peer.set_no_delay(true);
    // A new row is checked with one model call before it is stored.
    peer.script({test::status_answer(
        200, R"({"id":"c1","object":"chat.completion","created":1,"model":"o3","choices":[{"index":0,"message":)"
             R"({"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})")});
    peer.script_for(kSkillKey, {unary_text(R"({"name":"N","description":"","content":"步骤1","sort":100})")});
    bench::AccountProgram program("bench-skill@example.com", "skill");
    bench::ProgramHttp http;
    entity::ai_provide::Model row = row_for(peer);
    row.max_token = 100000;
    const njson fields{{"provider", 0}, {"url", peer.url()}, {"model", "o3"}, {"key", "sk-bench"}, {"max_token", 100000}};
    const std::string id = njson::parse(http.post("/ai_provide/insert", fields.dump()))["data"]["id"];
    row.id = id;
    http.post("/account/client_login", R"({"email":"bench-skill@example.com","password":"pw"})");
    const std::string auth = "Authorization: Bearer " + program.peer.state()["tokens"][0].get<std::string>() + "\r\n";
    const std::string body = njson{{"taskId", "bench-task"},
                                   {"aiProvideId", id},
                                   {"keyPoints", "back up /etc every night and keep seven copies"}}
                                 .dump();
    auto ours_once = [&] { (void)http.post("/ai_agent/generate_skill", body, auth); };
    std::printf("generate_skill answers: %s\n", http.post("/ai_agent/generate_skill", body, auth).c_str());
    // The anchor sends what the program sent: its catalogue of registered
    // tools and its language block are in the message.
    const auto sent = peer.requests_for(kSkillKey);
    if (sent.size() != 1) std::abort();
    const std::string message = user_text(sent[0]);
    const FlowAgentSkill tools(std::make_shared<ToolManager>(), nullptr, nullptr, nullptr);
    const auto agent = build_agent(row, FlowAgentSkill::system_prompt(), tools.build_callable_tools(std::nullopt));
    auto anchor_once = [&] {
        (void)FlowAgentSkill::parse_skill(run(prompt_agent_with_turns(agent, message, FlowAgentSkill::kMaxTurns)));
    };
    anchor_once();
    const auto both = peer.requests_for(kSkillKey);
    std::printf("model request bytes: through the route %zu, anchor %zu\n", both[0].body.size(), both[1].body.size());
    std::vector<double> ours, anchor, pairs;
    bench::alternate_calls(rounds(), 300, ours_once, anchor_once, ours, anchor, pairs);
    report("generate_skill through the program's route beside prompt_agent_with_turns of the same agent and message",
           "ms", 1e3, ours, anchor, 1.1, std::move(pairs));
    // What the route's own exchange costs: a signed-in call answered at once
    // (the cancel of a task that does not run).
    const std::string cancel = njson{{"taskId", "bench-none"}}.dump();
    std::vector<double> exchange;
    for (int i = 0; i < 1000; ++i) exchange.push_back(bench::seconds([&] { (void)http.post("/ai_agent/cancel_generate_skill", cancel, auth); }));
    std::printf("  a signed-in route answered at once: median %.3f ms over %zu calls\n\n", bench::median(exchange) * 1e3,
                exchange.size());
    // The best any route could reach here: the anchor and that bare exchange
    // beside the anchor alone, each timed alone in triples with a route call,
    // so that the bare exchange meets the program as idle as the route does.
    auto bare_once = [&] { (void)http.post("/ai_agent/cancel_generate_skill", cancel, auth); };
    std::vector<double> route_rounds, floor_rounds, bare_times, floor_triples, route_triples;
    for (int r = 0; r < rounds(); ++r) {
        std::vector<double> floor_round, route_round;
        for (int i = 0; i < 300; ++i) {
            double t_route, t_anchor, t_bare;
            if ((r * 300 + i) % 2 == 0) {
                t_route = bench::seconds(ours_once);
                t_anchor = bench::seconds(anchor_once);
                t_bare = bench::seconds(bare_once);
            } else {
                t_anchor = bench::seconds(anchor_once);
                t_bare = bench::seconds(bare_once);
                t_route = bench::seconds(ours_once);
            }
            bare_times.push_back(t_bare);
            floor_round.push_back((t_anchor + t_bare) / t_anchor);
            route_round.push_back(t_route / t_anchor);
        }
        floor_rounds.push_back(bench::median(floor_round));
        route_rounds.push_back(bench::median(route_round));
        floor_triples.insert(floor_triples.end(), floor_round.begin(), floor_round.end());
        route_triples.insert(route_triples.end(), route_round.begin(), route_round.end());
    }
    const auto [floor_lo, floor_hi] = bench::range(floor_rounds);
    std::printf("floor: (anchor + a bare signed-in exchange) / anchor, in triples with a route call\n"
                "  floor median %.3f over %zu triples, rounds' medians %.3f..%.3f; the route in the same triples %.3f;\n"
                "  the bare exchange %.3f ms, load %s\n\n",
                bench::median(floor_triples), floor_triples.size(), floor_lo, floor_hi, bench::median(route_triples),
                bench::median(bare_times) * 1e3, bench::loadavg().c_str());
}

}  // namespace

// With arguments only the named parts run ("decide", "parse", "extract", "route"), as when profiling one.
int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    if (bench::wanted(argc, argv, "decide")) bench_decide();
    if (bench::wanted(argc, argv, "parse")) bench_parse();
    if (bench::wanted(argc, argv, "extract")) bench_extract();
    if (bench::wanted(argc, argv, "route")) bench_route();
    return 0;
}
