// Chat rounds through the real program (run it inside `unshare -n`: it takes
// the fixed port 18790). Two figures, each beside an anchor measured in the
// same run:
// 1. a chat message (type 60) sent after an idle pause (1.5 s: a person
//    pauses before typing) to its first streamed delta (66), with an instant
//    model peer, median of the rounds; beside a lean client in this process
//    (libcurl's easy interface, every event's JSON parsed) that sends the
//    round's own two completions (router, then main: the requests the round
//    sent, as the peer read them) to the same peer on a kept-alive
//    connection after the same pause, plus the
//    median socket round trip. The program's rounds come first, then the
//    anchor's, so that each side sits idle for the pause alone. Where
//    the time goes is read from the peer's clock (when each request arrived
//    and its answer was written). Then the same with no pause, for
//    reference, with the program's CPU time and its threads' context
//    switches per round;
// 2. 20 rounds in 20 chats at once against a peer answering in 200 ms,
//    beside one round alone.
// usage: bench_agent_chat [rounds after a pause] [pause ms]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "figures.hpp"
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

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double ms_since(Clock::time_point t) { return ms_between(t, Clock::now()); }

// One round's times, in milliseconds from its start: the router request
// read whole at the peer, its answer written, the main request read, and the
// end (the first delta at the client; the main answer read whole for the
// lean client).
struct Marks {
    double router_in = 0, router_out = 0, main_in = 0, end = 0;
};

// The last two requests at the peer (router, then main) of a round begun at `t`.
Marks marks_of(const test::ModelPeer& peer, Clock::time_point t, double end) {
    const auto sent = peer.requests();
    const auto& router = sent[sent.size() - 2];
    const auto& main = sent[sent.size() - 1];
    return {ms_between(t, router.received), ms_between(t, router.answered), ms_between(t, main.received), end};
}

struct Rounds {
    std::vector<Marks> marks;
    std::vector<double> of(double Marks::*m) const {
        std::vector<double> out;
        for (const auto& r : marks) out.push_back(r.*m);
        return out;
    }
    double median(double Marks::*m) const { return bench::median(of(m)); }
    // Median of each step's own share.
    void print(const char* who) const {
        std::vector<double> a, b, c, d;
        for (const auto& r : marks) {
            a.push_back(r.router_in);
            b.push_back(r.router_out - r.router_in);
            c.push_back(r.main_in - r.router_out);
            d.push_back(r.end - r.main_in);
        }
        std::printf("    %-8s to the router request %.3f | router answered %.3f | to the main request %.3f | to the end %.3f\n",
                    who, bench::median(a), bench::median(b), bench::median(c), bench::median(d));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int pause_ms = argc > 2 ? std::atoi(argv[2]) : 1500;
    const int warm_rounds = 100;
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    script(peer, 0);
    bench::ChatBench bench_run(tmp.path() / "data", peer.url());
    auto& run = bench_run.run;
    auto& program = bench_run.program;
    auto& client = bench_run.client;
    bench::LeanHttpClient lean(peer.url());

    // A round: type 60 to the first 66 (and the open event 60 on the way).
    auto program_round = [&](double* open_ms) {
        auto chat = program.new_chat();
        client.write(agent_packet(64, {{"aiChatId", chat}}));
        auto t = Clock::now();
        client.write(agent_packet(60, program.message(chat, "hi")));
        read_until(client, 60, 1);
        if (open_ms) *open_ms = ms_since(t);
        read_until(client, 66, 1);
        const double first = ms_since(t);
        const Marks m = marks_of(peer, t, first);
        read_until(client, 63, 1);
        client.write(agent_packet(65, {{"aiChatId", chat}}));
        return m;
    };
    for (int i = 0; i < 5; ++i) program_round(nullptr);
    // The requests of the last round, sent again as they are by the lean client.
    const auto last = peer.requests();
    const test::ModelPeer::Request& round_router = last[last.size() - 2];
    const test::ModelPeer::Request& round_main = last[last.size() - 1];
    bool same_bodies = true;
    auto lean_round = [&] {
        auto t = Clock::now();
        lean.exchange(round_router);
        lean.exchange(round_main);
        const double end = ms_since(t);
        const auto sent = peer.requests();
        same_bodies = same_bodies && sent[sent.size() - 2].body == round_router.body &&
                      sent[sent.size() - 1].body == round_main.body;
        return marks_of(peer, t, end);
    };
    for (int i = 0; i < 5; ++i) lean_round();
    const double rtt = bench::median_rtt_ms(runtime::io(), 2500);
    auto idle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms)); };

    // 1. After a pause, the program's rounds, then the lean client's: each
    // side idle for the pause alone before each of its rounds (alternated,
    // the program would sit idle for the other side's pause and round too).
    Rounds paused, paused_lean;
    std::vector<double> paused_opened;
    for (int i = 0; i < rounds; ++i) {
        double open_ms = 0;
        idle();
        paused.marks.push_back(program_round(&open_ms));
        paused_opened.push_back(open_ms);
    }
    for (int i = 0; i < rounds; ++i) {
        idle();
        paused_lean.marks.push_back(lean_round());
        client.answer_pings();
    }
    // With no pause.
    Rounds warm, warm_lean;
    std::vector<double> warm_opened;
    const double cpu0 = bench::proc_stat(run.pid).cpu;
    const std::uint64_t switches0 = bench::thread_switches(run.pid);
    for (int i = 0; i < warm_rounds; ++i) {
        double open_ms = 0;
        warm.marks.push_back(program_round(&open_ms));
        warm_opened.push_back(open_ms);
    }
    // Each round also makes its chat over HTTP and leaves its room.
    const double cpu_ms = (bench::proc_stat(run.pid).cpu - cpu0) * 1000.0 / warm_rounds;
    const double switches = static_cast<double>(bench::thread_switches(run.pid) - switches0) / warm_rounds;
    for (int i = 0; i < warm_rounds; ++i) warm_lean.marks.push_back(lean_round());

    auto report = [&](const char* what, const Rounds& ours, const Rounds& anchor, const std::vector<double>& opened,
                      int n) {
        const double round_ms = ours.median(&Marks::end);
        const double lean_ms = anchor.median(&Marks::end);
        const double anchor_ms = lean_ms + rtt;
        std::printf("type 60 to first 66, %s, instant peer, median of %d rounds: %.2f ms\n", what, n, round_ms);
        std::printf("  anchor: a lean client's router + main completions (the round's own requests, router %zu B, main %zu B,"
                    " %s) %.2f ms + socket round trip %.3f ms = %.2f ms\n",
                    round_router.body.size(), round_main.body.size(), same_bodies ? "sent the same" : "NOT the same as sent",
                    lean_ms, rtt, anchor_ms);
        std::printf("  ratio %.2fx (aim <= 1.5x)\n", round_ms / anchor_ms);
        std::printf("  of which the opening (to the open event 60): %.2f ms\n", bench::median(opened));
        std::printf("  where the time goes, medians in ms (the peer's clock):\n");
        ours.print("program");
        anchor.print("lean");
    };
    std::printf("load average %s\n", bench::loadavg().c_str());
    char what[64];
    std::snprintf(what, sizeof what, "after %d ms idle", pause_ms);
    report(what, paused, paused_lean, paused_opened, rounds);
    report("no pause", warm, warm_lean, warm_opened, warm_rounds);
    std::printf("  the program per round with no pause (its chat made over HTTP included): %.2f ms CPU, %.1f context switches\n",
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
