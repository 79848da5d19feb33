// Text deltas of a chat round through the real program to a client in the
// chat's room (run it inside `unshare -n`: it takes the fixed port 18790).
// Two figures, each beside an anchor measured in the same run:
// 1. wall time of a round whose main answer streams 20,000 deltas, from the
//    chat message (60) to the round's end (63) at the client, beside the
//    round's router and main completions over the same transcripts through
//    `StreamingPromptRequest` read alone (alternating rounds);
// 2. latency per delta, 1,000 deltas 2 ms apart stamped at the peer's write,
//    to the client's frame of each 66, beside the stream's own
//    peer-write-to-text-item latency plus the median socket round trip.
// usage: bench_stream_deltas [rounds] [deltas]
#include <charconv>
#include <utility>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "kiln_bench.hpp"
#include "program_run.hpp"
#include "rounds.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace bench_stream_deltas {

double now_ns() { return static_cast<double>(Clock::now().time_since_epoch().count()); }

// The peer's write time carried in a delta as "@<ns>@"; negative when none.
double stamp_in(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return -1;
    double ns = 0;
    auto [end, ec] = std::from_chars(text.data() + at + 1, text.data() + text.size(), ns);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '@') return -1;
    return ns;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

test::Transcript many_deltas(int n) {
    std::vector<std::string> texts(static_cast<std::size_t>(n), "tok ");
    return test::streamed_answer(std::move(texts));
}

// `n` deltas `gap_ms` apart, each holding its write time.
test::Transcript stamped_deltas(int n, int gap_ms) {
    test::Transcript t = test::streamed_answer(std::vector<std::string>(static_cast<std::size_t>(n), "@{ts}@"));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) t.pieces[i].delay_ms = gap_ms;
    t.stamp = true;
    return t;
}

// One round in a fresh chat: the message, then frames until the round's end;
// `on_delta` sees each 66 frame as it is read.
template <class F>
void chat_round(bench::ChatProgram& program, bench::SocketClient& client, F on_delta) {
    auto chat = program.new_chat();
    client.write(bench::agent_packet(64, {{"aiChatId", chat}}));
    client.write(bench::agent_packet(60, program.message(chat, "hi")));
    for (;;) {
        auto frame = client.read_view();
        const int type = bench::event_type(frame);
        if (type == 66) on_delta(frame);
        if (type == 63) break;
    }
    client.write(bench::agent_packet(65, {{"aiChatId", chat}}));
}

}  // namespace bench_stream_deltas

int main(int argc, char** argv) {
    using namespace bench_stream_deltas;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int deltas = argc > 2 ? std::atoi(argv[2]) : 20000;
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    peer.script({test::status_answer(200, bench::kCheck)});
    peer.script_for(bench::kRouterKey, {bench::router_answer(0)});
    peer.script_for(bench::kMainKey, {many_deltas(deltas)});
    bench::ChatBench bench_run(tmp.path() / "data", peer.url());
    auto& run = bench_run.run;
    auto& program = bench_run.program;
    auto& client = bench_run.client;
    const bench::RoundAgents agents(peer.url());
    asio::io_context io;

    // 1. Wall time of the round; one round first to warm both sides.
    std::size_t seen = 0, alone_items = 0;
    auto ours = [&] { chat_round(program, client, [&](std::string_view) { ++seen; }); };
    auto anchor = [&] { bench::run(io, agents.consume([&](const kiln_agent::StreamResult&) { ++alone_items; })); };
    ours();
    anchor();
    seen = 0;
    std::vector<double> o, a;
    bench::alternate(rounds, 1, ours, anchor, o, a);
    std::printf("%zu delta events at the client over %d rounds (%d each); %zu items read alone\n", seen, rounds, deltas,
                alone_items);
    char what[160];
    std::snprintf(what, sizeof what,
                  "%d text deltas, chat message to the round's end at the client; anchor: router + main through "
                  "StreamingPromptRequest read alone",
                  deltas);
    bench::report(what, "ms", 1e3, o, a, 1.5);

    // 2. Latency per delta.
    constexpr int kStamped = 1000;
    peer.script_for(bench::kMainKey, {stamped_deltas(kStamped, 2)});
    std::vector<double> at_client, at_item;
    chat_round(program, client, [&](std::string_view frame) {
        const double now = now_ns();
        if (const double ts = stamp_in(frame); ts > 0) at_client.push_back((now - ts) / 1000.0);
    });
    auto text_item = [&](double now, const kiln_core::StreamedAssistantContent& c) {
        if (const auto* t = std::get_if<kiln_core::Text>(&c)) {
            if (const double ts = stamp_in(t->text); ts > 0) at_item.push_back((now - ts) / 1000.0);
        }
    };
    // The stream's own share, as the kiln stream benchmark takes it: each
    // event's data a text item of a streaming response, no provider adapter.
    {
        test::ModelPeer raw_peer;
        raw_peer.set_no_delay(true);
        test::Transcript events = stamped_deltas(kStamped, 2);
        for (auto& p : events.pieces) p.data = "data: @{ts}@\n\n";
        raw_peer.script({events});
        kiln_core::Client raw = kiln_core::ClientBuilder(raw_peer.url(), kiln_core::ApiKey::none()).build();
        bench::run(io, [&]() -> asio::awaitable<void> {
            auto s = kiln_core::StreamingCompletionResponse::stream(
                co_await asio::this_coro::executor, "bench",
                std::make_unique<bench::EventsAsText>(std::make_unique<kiln_core::GenericEventSource>(raw, raw.post("/raw"))));
            while (auto item = co_await s->next()) {
                const double now = now_ns();
                if (const auto* c = std::get_if<kiln_core::StreamedAssistantContent>(&*item)) text_item(now, *c);
            }
        }());
    }
    // The same through the agent's run, for comparison.
    const std::vector<double> at_response = std::exchange(at_item, {});
    bench::run(io, agents.consume([&](const kiln_agent::StreamResult& r) {
        const double now = now_ns();
        const auto* item = std::get_if<kiln_agent::MultiTurnStreamItem>(&r);
        if (item && item->assistant) text_item(now, *item->assistant);
    }));
    const double rtt_us = bench::median_rtt_ms(runtime::io()) * 1000.0;
    const double item_us = percentile(at_response, 0.5);
    const double client_us = percentile(at_client, 0.5);
    std::printf("latency per delta, %d deltas 2 ms apart, peer write to (microseconds):\n", kStamped);
    std::printf("  the client's 66 frame:            median %7.1f  p99 %7.1f (%zu frames)\n", client_us,
                percentile(at_client, 0.99), at_client.size());
    std::printf("  a streaming response's text item: median %7.1f  p99 %7.1f (%zu items; anchor)\n", item_us,
                percentile(at_response, 0.99), at_response.size());
    std::printf("  the agent run's text item alone:  median %7.1f  p99 %7.1f (%zu items)\n",
                percentile(at_item, 0.5), percentile(at_item, 0.99), at_item.size());
    std::printf("  socket round trip:                median %7.1f (anchor)\n", rtt_us);
    std::printf("  ratio %.2fx of %.1f us (aim <= 1.3x), load %s\n", client_us / (item_us + rtt_us), item_us + rtt_us,
                bench::loadavg().c_str());
    std::fflush(stdout);
    bench::stop(run);
    std::_Exit(0);
}
