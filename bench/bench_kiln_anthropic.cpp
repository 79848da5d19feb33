// Anthropic streams and schemas, measured on this machine:
//  1. a 100,000-delta answer from the scripted peer through the event source,
//     the Anthropic adapter and a streaming response, beside the event source
//     alone on the same bytes (aim: ratio at least 0.7);
//  2. the strict tool schema transform of a 2,000-property schema with nested
//     definitions (aim: under 5 ms a call).
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#ifndef VELMORA_SOURCE_DIR
// Used when the build has not defined the macro, and placed before the project headers so that it
// is already set when they are read.
#define VELMORA_SOURCE_DIR "."
#endif
#include "../tests/support/model_peer.hpp"
#include "kiln_bench.hpp"
#include "kiln/core/providers/anthropic/streaming.hpp"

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

// Builds one long answer in memory, serves it from a local peer and reads it through stacks of
// growing height: the event source, the adapter, and the streaming response on top. A further
// variant leaves the adapter out, so the cost of each layer can be told from the differences.
void stream(asio::io_context& io) {
    constexpr int kDeltas = 100000;
    std::string body =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":"
        "\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
        "\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    for (int i = 0; i < kDeltas; ++i) {
        // Each text carries its index (tok0, tok1 and so on), so the frames are not all identical
        // and grow slightly in length.
        body += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"tok" +
                std::to_string(i) + "\"}}\n\n";
    }
    body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
            "\"usage\":{\"output_tokens\":100000}}\n\n";
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    t.framing = Transcript::Framing::Close;
    // The whole body is a single piece with no delay, so the readers and not the peer's pacing set
    // the speed.
    t.pieces = {{body, 0}};
    ModelPeer peer;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    bench::Timings source_t, ours_t, bare_t, raw_t;
    std::size_t events = 0, items = 0;
    // Opens a new request and wraps it in a new adapter on each call. A stream can be read through
    // once, so every timed pass that uses the adapter needs its own; opening the request is
    // therefore part of its time.
    const auto wire = [&] {
        return internal::run_wire_stream<anthropic::StreamingEvent>(
            std::make_unique<anthropic::AnthropicAdapter>(),
            internal::sse_frames(std::make_unique<GenericEventSource>(client, client.post("/v1/messages")), internal::kAnthropicSse,
                                 internal::skip_blank_frames));
    };
    // Each round runs the variants one after another, which lets source and ours be compared
    // within the round, under similar machine load.
    for (int round = 0, n = bench::rounds(9); round < n; ++round) {
        source_t.time("source", [&] { events = run(io, bench::source_events(client, "/v1/messages")); });
        ours_t.time("ours", [&] { items = run(io, bench::response_items("anthropic", wire())); });
        raw_t.time("raw", [&] {
            run(io, [&]() -> asio::awaitable<std::size_t> {
                // Drains the adapter's output directly, leaving out the streaming response that
                // the "ours" pass puts on top.
                auto raw = wire();
                std::size_t n = 0;
                while (auto item = co_await raw->next()) ++n;
                co_return n;
            }());
        });
        bare_t.time("bare", [&] { run(io, bench::bare_items(client, "/v1/messages", "anthropic")); });
    }
    // The adapter's own share: classify and interpret on the frames in memory.
    std::vector<std::string> frames;
    // Cuts the payload out of each data line: from six characters after the start of the match up
    // to the newline. For "data: {}" the newline is at 8, so two characters from position 6 give
    // "{}". The body holds 100,004 such lines, the deltas plus two events before them and two
    // after.
    for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
        frames.push_back(body.substr(at + 6, body.find('\n', at) - at - 6));
    }
    // A start value larger than any real pass, so the first round replaces it. If the memory part
    // is not selected it stays, and the printed rate rounds to 0.
    double memory_s = 1e9;
    for (int round = 0; round < 3 && bench::wanted("memory"); ++round) {
        // A new adapter for each round, so nothing left from the previous pass affects this one.
        // Within a round the frames go in body order, as they would arrive.
        anthropic::AnthropicAdapter adapter;
        internal::Pending out;
        auto t0 = Clock::now();
        for (const auto& f : frames) {
            auto ev = adapter.classify(internal::WireFrame::text(f));
            // Frames that classify to another alternative are not interpreted, though their
            // classification is still timed.
            if (auto* e = std::get_if<0>(&ev)) adapter.interpret(std::move(*e), out);
            // Emptied after every frame so that the items of 100,000 frames do not pile up and add
            // memory cost to the timing.
            out.clear();
        }
        // Keeps the fastest of the three rounds, the one least disturbed by other work.
        memory_s = std::min(memory_s, seconds_since(t0));
    }
    std::printf("%d-delta answer, %.1f MiB (%zu events, %zu items):\n", kDeltas, static_cast<double>(body.size()) / (1 << 20),
                events, items);
    // Every rate for the network passes divides the same event count by a median time, so they
    // compare directly even where a layer yields a different number of items. For example, 100,000
    // events in 0.5 s are 200,000 events/s.
    const auto per_s = [&](const bench::Timings& t) { return static_cast<double>(events) / t.median(); };
    std::printf("  event source alone:            %10.0f events/s (anchor, median of %zu)\n", per_s(source_t), source_t.runs.size());
    std::printf("  adapter in memory:             %10.0f events/s\n", static_cast<double>(frames.size()) / memory_s);
    std::printf("  adapter alone (raw items):     %10.0f events/s\n", per_s(raw_t));
    std::printf("  streaming response, no adapter:%10.0f events/s\n", per_s(bare_t));
    std::printf("  adapter + streaming response:  %10.0f events/s\n", per_s(ours_t));
    std::printf("  ratio per round: %s; median %.2f (aim >= 0.7)\n", bench::ratio_list(source_t, ours_t).c_str(),
                bench::median_ratio(source_t, ours_t));
}

void schema() {
    using njson = nlohmann::json;
    njson props = njson::object();
    // Four shapes of property take turns, 500 of each: a string with limits, an integer with a
    // minimum, a choice containing a reference, and an array whose items are a reference. The
    // transform thus meets keywords and references spread over the whole schema.
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0: props["p" + n] = {{"type", "string"}, {"format", "uri"}, {"maxLength", 200}}; break;
            case 1: props["p" + n] = {{"type", "integer"}, {"minimum", 1}, {"description", "count " + n}}; break;
            case 2: props["p" + n] = {{"oneOf", {{{"const", "a"}}, {{"$ref", "#/$defs/Leaf"}}}}}; break;
            default: props["p" + n] = {{"type", "array"}, {"items", {{"$ref", "#/$defs/Inner"}}}, {"minItems", 2}};
        }
    }
    // Three levels of indirection: the root refers to Args, its arrays refer to Inner, and Inner
    // refers to Leaf. Inner also has a $defs of its own, so definitions occur below the root too.
    const njson defs = {
        {"Args", {{"type", "object"}, {"properties", props}, {"required", {"p0", "p1"}}}},
        {"Inner", {{"type", "object"}, {"properties", {{"leaf", {{"$ref", "#/$defs/Leaf"}}}, {"n", {{"type", "number"}}}}},
                   {"$defs", {{"Deep", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}}}}}},
        {"Leaf", {{"type", "string"}, {"pattern", "^[a-z]+$"}}},
    };
    const Value input(njson{{"$ref", "#/$defs/Args"}, {"description", "Tool args"}, {"$defs", defs}});
    // Copying the input tree, timed beside each call, shows the machine's
    // speed at the same kind of tree work.
    constexpr int kCalls = 60;
    std::vector<double> calls, copies;
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = Clock::now();
        // Every call gets its own copy, because the transform changes the tree in place and a
        // second pass over the result would measure different work.
        Value s = input;
        copies.push_back(seconds_since(t0));
        // Restarted so that the copy is not counted in the call.
        t0 = Clock::now();
        anthropic::sanitize_strict_tool_schema(s);
        calls.push_back(seconds_since(t0));
    }
    std::printf("strict schema transform, 2000 properties with nested $defs (%d calls):\n", kCalls);
    std::printf("  copy of the input: median %.2f ms\n", bench::median(copies) * 1e3);
    std::printf("  transform: median %.2f ms, best %.2f ms a call (aim < 5 ms)\n", bench::median(calls) * 1e3,
                *std::min_element(calls.begin(), calls.end()) * 1e3);
}

}  // namespace

int main() {
    asio::io_context io;
    stream(io);
    if (bench::wanted("schema")) schema();
}
