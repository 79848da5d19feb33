// Chat rounds through the real program (run it inside `unshare -n`: it takes
// the fixed port 18790). Two figures, each beside an anchor measured in the
// same run:
// 1. a chat message (type 60) to its first streamed delta (66) with an
//    instant model peer, median of 100 rounds, beside the same two model
//    completions (router, then main: the request bodies the round sent)
//    streamed back to back in this process plus the median socket round
//    trip; and, for reference, beside two bare completions (a preamble of
//    one word, no tools, no context); with the program's CPU time and its
//    threads' context switches per round;
// 2. 20 rounds in 20 chats at once against a peer answering in 200 ms,
//    beside one round alone.
// usage: bench_agent_chat [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/provide/provide_factory.hpp"
#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "kiln/agent/drive.hpp"
#include "kiln_bench.hpp"
#include "program_http.hpp"
#include "process_usage.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

using bench::agent_packet;
using bench::read_until;

void script(test::ModelPeer& peer, int delay_ms) { bench::script_chat(peer, delay_ms); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Router and main completions streamed back to back, in milliseconds.
double completions_ms(boost::asio::io_context& io, const bench::RoundAgents& agents) {
    auto t0 = Clock::now();
    bench::run(io, agents.consume([](const kiln_agent::StreamResult&) {}));
    return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    script(peer, 0);
    bench::ChatBench bench_run(tmp.path() / "data", peer.url());
    auto& run = bench_run.run;
    auto& program = bench_run.program;
    auto& client = bench_run.client;

    // 1. type 60 to the first 66.
    std::vector<double> first_delta, opened;
    double cpu0 = 0;
    std::uint64_t switches0 = 0;
    for (int i = 0; i < rounds + 5; ++i) {
        if (i == 5) {
            cpu0 = bench::proc_stat(run.pid).cpu;
            switches0 = bench::thread_switches(run.pid);
        }
        auto chat = program.new_chat();
        client.write(agent_packet(64, {{"aiChatId", chat}}));
        auto t = Clock::now();
        client.write(agent_packet(60, program.message(chat, "hi")));
        read_until(client, 60, 1);
        const double open_ms = ms_since(t);
        read_until(client, 66, 1);
        if (i >= 5) {
            first_delta.push_back(ms_since(t));
            opened.push_back(open_ms);
        }
        read_until(client, 63, 1);
        client.write(agent_packet(65, {{"aiChatId", chat}}));
    }
    // Each round also makes its chat over HTTP and leaves its room.
    const double cpu_ms = (bench::proc_stat(run.pid).cpu - cpu0) * 1000.0 / rounds;
    const double switches = static_cast<double>(bench::thread_switches(run.pid) - switches0) / rounds;
    const std::string round_router = peer.requests_for(bench::kRouterKey).back().body;
    const std::string round_main = peer.requests_for(bench::kMainKey).back().body;
    boost::asio::io_context io;
    const bench::RoundAgents agents(peer.url());
    std::vector<double> direct;
    for (int i = 0; i < rounds + 5; ++i) {
        auto ms = completions_ms(io, agents);
        if (i >= 5) direct.push_back(ms);
    }
    // The second anchor sends the same two completions with the last round's
    // own request bodies (its system texts, context messages and main tools),
    // checked at the peer.
    const bench::RoundAgents replay(bench::RoundAgents::from_body(peer.url(), round_router),
                                    bench::RoundAgents::from_body(peer.url(), round_main));
    const std::size_t replay_from = peer.request_count();
    std::vector<double> replayed;
    for (int i = 0; i < rounds + 5; ++i) {
        auto ms = completions_ms(io, replay);
        if (i >= 5) replayed.push_back(ms);
    }
    const auto sent = peer.requests();
    const bool same_bodies = nlohmann::json::parse(sent[replay_from].body) == nlohmann::json::parse(round_router) &&
                             nlohmann::json::parse(sent[replay_from + 1].body) == nlohmann::json::parse(round_main);
    const double rtt = bench::median_rtt_ms(runtime::io(), 2500);
    const double round_ms = bench::median(first_delta);
    const double anchor_ms = bench::median(direct) + rtt;
    const double replay_ms = bench::median(replayed) + rtt;
    std::printf("type 60 to first 66, instant peer, median of %d rounds: %.2f ms\n", rounds, round_ms);
    std::printf("  anchor: bare router + main completions back to back %.2f ms + socket round trip %.3f ms = %.2f ms\n",
                bench::median(direct), rtt, anchor_ms);
    std::printf("  ratio %.2fx\n", round_ms / anchor_ms);
    std::printf("  anchor with the round's own request bodies (router %zu B, main %zu B, %s): %.2f ms + %.3f ms = %.2f ms\n",
                round_router.size(), round_main.size(), same_bodies ? "sent the same" : "NOT the same as sent",
                bench::median(replayed), rtt, replay_ms);
    std::printf("  ratio beside it %.2fx (aim <= 1.5x)\n", round_ms / replay_ms);
    std::printf("  of which the opening (to the open event 60): %.2f ms\n", bench::median(opened));
    std::printf("  the program per round (its chat made over HTTP included): %.2f ms CPU, %.1f context switches\n",
                cpu_ms, switches);

    // 2. 20 rounds in 20 chats at once, peer answering in 200 ms.
    script(peer, 200);
    auto one_round = [&] {
        auto chat = program.new_chat();
        client.write(agent_packet(64, {{"aiChatId", chat}}));
        auto t = Clock::now();
        client.write(agent_packet(60, program.message(chat, "hi")));
        read_until(client, 63, 1);
        return ms_since(t);
    };
    std::vector<double> alone;
    for (int i = 0; i < 3; ++i) alone.push_back(one_round());
    const double alone_ms = bench::median(alone);
    std::vector<std::string> chats;
    for (int i = 0; i < 20; ++i) {
        chats.push_back(program.new_chat());
        client.write(agent_packet(64, {{"aiChatId", chats.back()}}));
    }
    auto t = Clock::now();
    for (const auto& chat : chats) client.write(agent_packet(60, program.message(chat, "hi")));
    read_until(client, 63, 20);
    const double together_ms = ms_since(t);
    std::printf("20 rounds in 20 chats at once, peer answering in 200 ms: %.1f ms wall\n", together_ms);
    std::printf("  anchor: one round alone (median of 3) %.1f ms\n", alone_ms);
    std::printf("  ratio %.2fx (aim <= 1.5x)\n", together_ms / alone_ms);
    std::fflush(stdout);
    bench::stop(run);
    // _Exit runs no destructor: the program's data directory goes here.
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::_Exit(0);
}
