// A chat turn through the real program (run it inside `unshare -n`: it takes
// the fixed port 18790) whose main agent sends one `task` call, the
// sub-agent answering at once, then answers: from the chat message (type 60)
// to the main request's done event (63). Beside it, in alternating rounds
// against the same instant model peer:
// - the anchor: the same turn with two plain model calls of the main agent
//   around a `task_list` call instead (no sub-agent);
// - for scale: a turn of the router and one main answer.
// usage: bench_ai_tasks   (VELMORA_BENCH_ROUNDS, default 7)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "figures.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "rounds.hpp"
#include "socket_bench.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

using namespace velmora;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurns = 5;

struct Program {
    bench::ProgramHttp http;
    std::string provide;

    explicit Program(const std::string& peer_url) {
        Json row{{"provider", 0}, {"url", peer_url}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = Json::parse(http.post("/ai_provide/insert", row.dump()))["data"]["id"];
    }
    std::string new_chat() {
        auto made = Json::parse(http.post("/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})"));
        return made["data"]["id"];
    }
    Json message(const std::string& chat, const std::string& text) const {
        return {{"message", text}, {"aiChatId", chat}, {"aiProvideId", provide}};
    }
};

// Reads until the done event (63) of a request that is not a nested one.
void read_until_main_done(bench::SocketClient& client) {
    for (;;) {
        const auto packet = client.read_view();
        if (bench::event_type(packet) != 63) continue;
        const auto j = Json::parse(packet.substr(2));
        if (!j[1]["payload"]["context"].contains("parentReqId")) return;
    }
}

}  // namespace

int main() {
    const int rounds = bench::rounds_from_env(7);
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    bench::script_chat(peer, 0);
    peer.script_for_user("count files", {test::streamed_answer({"there are 3 files"})});
    auto run = bench::start(tmp.path() / "data");
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    bench::drain_output(run);
    Program program(peer.url());
    bench::SocketClient client(bench::ProgramHttp::kPort);
    client.read();  // connect ack

    // One turn in a new chat, the main agent answering `main` in order.
    auto turn = [&](std::vector<test::Transcript> main) {
        peer.script_for(bench::kMainKey, std::move(main));
        const auto chat = program.new_chat();
        client.write(bench::agent_packet(64, {{"aiChatId", chat}}));
        const auto before = peer.request_count();
        const auto t0 = Clock::now();
        client.write(bench::agent_packet(60, program.message(chat, "how many files?")));
        read_until_main_done(client);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        client.write(bench::agent_packet(65, {{"aiChatId", chat}}));
        return std::pair{s, peer.request_count() - before};
    };
    std::size_t task_calls = 0, list_calls = 0, plain_calls = 0;
    auto with_task = [&] {
        auto [s, n] = turn({bench::tool_call_answer("task", {{"title", "t"}, {"prompt", "count files"}}, "call_t"),
                            test::streamed_answer({"all done"})});
        task_calls = n;
        return s;
    };
    auto with_list = [&] {
        auto [s, n] = turn({bench::tool_call_answer("task_list", Json::object(), "call_l"),
                            test::streamed_answer({"all done"})});
        list_calls = n;
        return s;
    };
    auto plain = [&] {
        auto [s, n] = turn({test::streamed_answer({"Hel", "lo"})});
        plain_calls = n;
        return s;
    };
    for (int i = 0; i < 3; ++i) {
        with_task();
        with_list();
        plain();
    }
    std::vector<double> o, a, p;
    for (int r = 0; r < rounds; ++r) {
        // Ours first in even rounds, last in odd ones.
        double so = 0, sa = 0, sp = 0;
        if (r % 2 == 0)
            for (int i = 0; i < kTurns; ++i) so += with_task();
        for (int i = 0; i < kTurns; ++i) sa += with_list();
        for (int i = 0; i < kTurns; ++i) sp += plain();
        if (r % 2 == 1)
            for (int i = 0; i < kTurns; ++i) so += with_task();
        o.push_back(so / kTurns);
        a.push_back(sa / kTurns);
        p.push_back(sp / kTurns);
    }
    std::printf("model requests per turn: with task %zu, with task_list %zu, plain %zu\n\n", task_calls, list_calls,
                plain_calls);
    bench::report("chat turn with a task call whose sub-agent answers at once (type 60 to the main 63), beside the "
                  "turn of two plain main-agent model calls around task_list",
                  "ms", 1000, o, a, 1.5);
    bench::report("the same task turn, beside a turn of the router and one main answer (for scale)", "ms", 1000, o, p,
                  1.5);
    std::fflush(stdout);
    bench::stop(run);
    std::_Exit(0);
}
