// Resident memory of the real program over many chat rounds with a tool call
// each (run it inside `unshare -n`: it takes the fixed port 18790). Every
// round opens a chat, the main model calls tool_search once and then answers
// (the round ends with type 63); the chat is left. Resident size is read
// every 100 rounds. The anchor is the size after the warm-up (round 100);
// ours is the size at the last round, and the ratio beside it says whether
// the curve stayed flat. With "delete" each chat is deleted after its round,
// so what a round leaves beyond its chat's own rows shows alone.
// usage: bench_chat_memory [rounds] [delete]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

using namespace velmora;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool delete_chats = argc > 2 && std::string(argv[2]) == "delete";
    constexpr int kEvery = 100;
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    bench::script_chat(peer, 0);
    bench::ChatBench bench_run(tmp.path() / "data", peer.url());
    auto& run = bench_run.run;
    auto& program = bench_run.program;
    auto& client = bench_run.client;

    const nlohmann::json search = {{"query", "file_read"}, {"limit", 1}};
    std::vector<double> curve;
    std::printf("round  resident KiB\n");
    std::printf("%5d  %.0f\n", 0, bench::resident_kib(run.pid));
    for (int i = 1; i <= rounds; ++i) {
        peer.script_for(bench::kMainKey, {bench::tool_call_answer("tool_search", search, "call_" + std::to_string(i)),
                                          test::streamed_answer({"Hel", "lo"})});
        auto chat = program.new_chat();
        client.write(bench::agent_packet(64, {{"aiChatId", chat}}));
        client.write(bench::agent_packet(60, program.message(chat, "look " + std::to_string(i))));
        bench::read_until(client, 63, 1);
        client.write(bench::agent_packet(65, {{"aiChatId", chat}}));
        if (delete_chats) program.http.del("/ai_chat/delete/" + chat);
        if (i % kEvery == 0) {
            curve.push_back(bench::resident_kib(run.pid));
            std::printf("%5d  %.0f\n", i, curve.back());
            std::fflush(stdout);
        }
    }
    if (curve.size() >= 2) {
        const double anchor = curve.front(), ours = curve.back();
        std::printf("resident after warm-up (round %d, anchor): %.0f KiB\n", kEvery, anchor);
        std::printf("resident at round %d (ours): %.0f KiB\n", rounds, ours);
        std::printf("  ratio %.3fx, %.2f KiB a round after the warm-up (aim: flat, ratio <= 1.05x)\n", ours / anchor,
                    (ours - anchor) / (rounds - kEvery));
    }
    std::fflush(stdout);
    bench::stop(run);
    // _Exit runs no destructor: the program's data directory goes here.
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::_Exit(0);
}
