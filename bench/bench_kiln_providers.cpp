// Chat-completions streams, measured on this machine:
//  1. the discriminator scan of 10,000 chunk frames beside a full parse of
//     the same frames (aim: at least 5x faster);
//  2. a 100,000-chunk answer from the scripted peer through the event
//     source, the chat-completions adapter and a streaming response, beside
//     the event source alone on the same bytes (aim: ratio at least 0.7).
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifndef VELMORA_SOURCE_DIR
// Used when the build gives no value of its own; it has to come before the headers below to be
// visible in them.
#define VELMORA_SOURCE_DIR "."
#endif
#include "../tests/support/model_peer.hpp"
#include "kiln_bench.hpp"
#include "kiln/core/providers/internal/compat.hpp"

namespace asio = boost::asio;
using namespace velmora;
using namespace velmora::kiln_core;
using namespace velmora::kiln_core::providers;
using test::ModelPeer;
using test::Transcript;
using Clock = std::chrono::steady_clock;

namespace {

using bench::EventsAsText;
using bench::run;
using bench::seconds_since;

// Makes one chunk as compact JSON that differs from the others in the number after "tok": frame(7)
// has the content "tok7". The discriminator keys sit at the top level among longer values, so a
// scan has to step over those to reach them.
std::string frame(int i) {
    return R"({"id":"chatcmpl-9xKq2LrT0aZ","object":"chat.completion.chunk","created":1734480000,"model":"gpt-4o-mini-2024-07-18",)"
           R"("system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,"delta":{"content":"tok)" +
           std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}],"usage":null})";
}

// The anchor is the project's JSON reader building the whole tree of each
// frame, as an unknown frame is read; the scan is timed as the classifiers
// run it (views) and as scan_discriminators returns it (copies).
void scan() {
    std::vector<std::string> frames;
    for (int i = 0; i < 10000; ++i) frames.push_back(frame(i));
    // The order fixes the result slots: index 0 is "object" and index 1 is "choices", the one
    // tested in both scans below.
    static constexpr std::string_view keys[] = {"object", "choices"};
    std::vector<double> parse_s, views_s, copies_s, views_r, copies_r;
    // Each frame in which "choices" is found adds one, in all three variants, so a full run gives
    // 10,000 x 3 x 15 = 450,000. A smaller number shows that a variant missed the key. Printing it
    // also keeps the results in use, so the work cannot be optimized away.
    std::size_t seen = 0;
    const auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return seconds_since(t0);
    };
    for (int round = 0; round < 15; ++round) {
        parse_s.push_back(timed([&] {
            for (const auto& f : frames) seen += Value::parse(f).raw().contains("choices");
        }));
        views_s.push_back(timed([&] {
            for (const auto& f : frames) {
                // One slot per key, on the stack; the slots are read only when the scan reports
                // success.
                internal::KeyView v[2];
                seen += internal::scan_discriminator_views(f, keys, true, v) && v[1].seen;
            }
        }));
        copies_s.push_back(timed([&] {
            for (const auto& f : frames) seen += (*internal::scan_discriminators(f, keys, true))[1].seen;
        }));
        // The speed-up is taken within each round and its median is printed, so load that slows
        // both sides of a round largely cancels out. A parse of 30 ms beside a scan of 5 ms counts
        // as 6x.
        views_r.push_back(parse_s.back() / views_s.back());
        copies_r.push_back(parse_s.back() / copies_s.back());
    }
    std::printf("discriminator scan, 10000 frames, 15 interleaved rounds (%zu seen):\n", seen);
    std::printf("  full parse:        %8.2f ms (anchor, median)\n", bench::median(parse_s) * 1e3);
    std::printf("  scan (views):      %8.2f ms, speed-up median %.1fx (aim >= 5)\n", bench::median(views_s) * 1e3,
                bench::median(views_r));
    std::printf("  scan (copies):     %8.2f ms, speed-up median %.1fx\n", bench::median(copies_s) * 1e3, bench::median(copies_r));
}

// Serves the same chunks as one answer and times three ways of reading it over the socket, then
// the adapter alone on frames in memory.
void stream(asio::io_context& io) {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "data: " + frame(i) + "\n\n";
    // The end marker of a chat-completions stream; it is not JSON, so it is added here and not
    // made by frame().
    body += "data: [DONE]\n\n";
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    t.framing = Transcript::Framing::Close;
    t.pieces = {{body, 0}};
    ModelPeer peer;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    bench::Timings source_t, ours_t, bare_t;
    std::size_t items = 0, events = 0;
    // Each call posts a new request and builds a new adapter around it, since a stream cannot be
    // read twice. The call sits inside the timed lambda, so this setup counts towards "ours".
    const auto wire = [&] {
        return internal::run_wire_stream<internal::CompatPayload>(
            std::make_unique<internal::CompatAdapter>(internal::OpenAICompatibleProfile::openai("openai")),
            internal::sse_frames(std::make_unique<GenericEventSource>(client, client.post("/chat/completions")),
                                 internal::kChatCompletionsSse, internal::chat_completions_frame_filter));
    };
    // All variants run in every round, so the ratio of source to ours comes from passes made close
    // together.
    for (int round = 0, n = bench::rounds(9); round < n; ++round) {
        source_t.time("source", [&] { events = run(io, bench::source_events(client, "/chat/completions")); });
        ours_t.time("ours", [&] { items = run(io, bench::response_items("openai", wire())); });
        bare_t.time("bare", [&] { run(io, bench::bare_items(client, "/chat/completions", "openai")); });
    }
    // The adapter's own share: classify and interpret on the frames in memory.
    std::vector<std::string> frames;
    // Rebuilds the payloads without the "data: " prefix and without the end marker, so the adapter
    // gets plain JSON, 100,000 frames in all.
    for (int i = 0; i < 100000; ++i) frames.push_back(frame(i));
    // Stays at this large value when the memory part is not selected, which makes the printed rate
    // round to 0.
    double memory_s = 1e9;
    for (int round = 0; round < 3 && bench::wanted("memory"); ++round) {
        internal::CompatAdapter adapter(internal::OpenAICompatibleProfile::openai("openai"));
        internal::Pending out;
        auto t0 = Clock::now();
        for (const auto& f : frames) {
            auto ev = adapter.classify(internal::WireFrame::text(f));
            // Alternative 0 is the one that holds an event to interpret; frames with another
            // outcome add just their classification time.
            if (auto* e = std::get_if<0>(&ev)) adapter.interpret(std::move(*e), out);
            // Reuses one output buffer for all frames, emptied each time so that it does not grow
            // with the stream.
            out.clear();
        }
        memory_s = std::min(memory_s, seconds_since(t0));
    }
    // All rates use the size of the full body, including the "data: " prefixes and blank lines.
    // The in-memory figure does too, although its frames lack them, so that every line has the
    // same numerator.
    const double mib = static_cast<double>(body.size()) / (1 << 20);
    std::printf("100000-chunk answer, %.1f MiB (%zu events, %zu items):\n", mib, events, items);
    std::printf("  adapter in memory:               %8.1f MiB/s\n", mib / memory_s);
    std::printf("  event source alone:              %8.1f MiB/s (anchor, median of %zu)\n", mib / source_t.median(), source_t.runs.size());
    std::printf("  streaming response, no adapter:  %8.1f MiB/s\n", mib / bare_t.median());
    std::printf("  adapter + streaming response:    %8.1f MiB/s\n", mib / ours_t.median());
    std::printf("  ratio per round: %s; median %.2f (aim >= 0.7)\n", bench::ratio_list(source_t, ours_t).c_str(),
                bench::median_ratio(source_t, ours_t));
}

}  // namespace

int main() {
    asio::io_context io;
    if (bench::wanted("scan")) scan();
    stream(io);
}
