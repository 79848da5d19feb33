// Streamed model answers, measured against the scripted peer on loopback:
//  1. parsing: 64 MiB of small chunk events through the event source and
//     parser, beside a plain socket read of the same bytes (throughput ratio);
//  2. added latency per token: one event per millisecond, from the peer's
//     write to the `Text` item of a streaming response, beside a plain socket
//     read of the same stream (median and p99 of each).
#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifndef VELMORA_SOURCE_DIR
// Fallback for builds that do not set the macro, defined ahead of the headers that follow.
#define VELMORA_SOURCE_DIR "."
#endif
#include "../tests/support/model_peer.hpp"
#include "kiln_bench.hpp"
#include "kiln/core/sse.hpp"
#include "kiln/core/streaming/streaming.hpp"

namespace asio = boost::asio;
using namespace velmora;
using namespace velmora::kiln_core;
using test::ModelPeer;
using test::Transcript;
using Clock = std::chrono::steady_clock;

namespace {

using bench::run;
using bench::seconds_since;

// A plain read: one HTTP request on a socket, bytes read until the peer closes.
// `on_bytes` sees every read.
template <class F>
asio::awaitable<std::size_t> plain_read(std::uint16_t port, F on_bytes) {
    // The coroutine frame owns the socket, the request and the buffer, so all three stay valid
    // across every co_await below and are released when it ends.
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // The length of 2 matches the body "{}"; change both together, or the peer would wait for
    // bytes that do not come or take some as a new request.
    const std::string req = "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    for (;;) {
        // as_tuple returns the error as a value instead of throwing. The peer's close arrives here
        // as an error and is the normal way out of the loop; any other error ends it in the same
        // way.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        total += n;
        // The view points into buf, which the next read overwrites, so on_bytes must copy whatever
        // it wants to keep. The first bytes include the response head, which total counts as well.
        on_bytes(std::string_view(buf.data(), n));
    }
    co_return total;
}

// Reads one large body at several heights of the stack: a bare socket, the HTTP client, and the
// event source in two reading styles. The parser is then timed alone on the same bytes, which
// separates its cost from that of the transport.
void parsing(asio::io_context& io) {
    // One event is 59 bytes including its blank line, so the body passes 64 MiB (67,108,864 bytes)
    // at 1,137,439 events. Whole events are appended, so the body does not end in the middle of
    // one.
    const std::string event = R"(data: {"choices":[{"index":0,"delta":{"content":"tok"}}]})" "\n\n";
    std::string body;
    while (body.size() < (std::size_t(64) << 20)) body += event;
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    t.framing = Transcript::Framing::Close;
    t.pieces = {{body, 0}};
    ModelPeer peer;
    peer.script({t});

    bench::Timings plain_t, transport_t, ours_t, awaited_t;
    std::size_t events = 0;
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    for (int round = 0, n = bench::rounds(9); round < n; ++round) {
        plain_t.time("plain", [&] { run(io, plain_read(peer.port(), [](std::string_view) {})); });
        // Reads the body through the HTTP client without parsing it and hands each chunk back for
        // reuse.
        transport_t.time("transport", [&] {
            run(io, [&]() -> asio::awaitable<void> {
                StreamingResponse r = co_await client.http_client().send_streaming(client.post("/raw"));
                while (auto chunk = co_await r.body.next()) r.body.recycle(std::move(*chunk));
            }());
        });
        // As the stream layers read a source: what is there without waiting, then a wait.
        ours_t.time("source", [&] {
            events = run(io, [&]() -> asio::awaitable<std::size_t> {
                GenericEventSource source(client, client.post("/raw"));
                std::size_t n = 0;
                for (;;) {
                    // Takes an item without suspending if one is ready and awaits next() only when
                    // the source reports pending. A read that brings many events is thus used up
                    // without a coroutine wait for each. An empty value that is not pending means
                    // the end of the stream.
                    Poll<GenericEventSource::Item> polled = source.try_next();
                    if (polled.pending) polled.value = co_await source.next();
                    if (!polled.value) break;
                    // Adds 1 for an event and 0 for any other kind of item, so the total can be
                    // compared with the parser's own count.
                    n += polled.value->kind == GenericEventSource::Item::Kind::Event;
                }
                co_return n;
            }());
        });
        // One coroutine wait per event.
        awaited_t.time("awaited", [&] { run(io, bench::source_events(client, "/raw")); });
    }
    const double mib = static_cast<double>(body.size()) / (1 << 20);
    // The parser alone, on the bytes in memory in 16 KiB chunks, events as
    // views the way the source hands them on.
    const auto t0 = Clock::now();
    // Kept across all chunks, because 16,384 is not a multiple of 59 and events are split at chunk
    // borders; the parser must carry the first half over to the next chunk.
    SseParser parser;
    SseEventView view;
    std::size_t parsed = 0;
    for (std::size_t at = 0; at < body.size(); at += 16384) {
        // substr shortens the last piece to what is left, here 37 bytes.
        const std::string_view chunk = std::string_view(body).substr(at, 16384);
        // Position within this chunk, starting again at 0 for each; next() moves it forward, and
        // the inner loop ends when the chunk holds no further complete event.
        std::size_t i = 0;
        while (parser.next(chunk, i, view) == SseParser::Step::Event) ++parsed;
    }
    const double parser_s = seconds_since(t0);
    std::printf("parse: %zu events, %.1f MiB\n", events, mib);
    std::printf("  parser alone, in memory: %8.1f MiB/s (%zu events)\n", mib / parser_s, parsed);
    std::printf("  plain socket read:     %8.1f MiB/s (anchor, median of %zu)\n", mib / plain_t.median(), plain_t.runs.size());
    std::printf("  transport alone:       %8.1f MiB/s (ratio %.2f, the most the source can reach; rounds %s)\n",
                mib / transport_t.median(), bench::median_ratio(plain_t, transport_t), bench::ratio_list(plain_t, transport_t).c_str());
    std::printf("  event source + parser: %8.1f MiB/s (%8.1f awaiting every event)\n", mib / ours_t.median(),
                mib / awaited_t.median());
    std::printf("  ratio per round: %s; median %.2f (aim >= 0.5)\n", bench::ratio_list(plain_t, ours_t).c_str(),
                bench::median_ratio(plain_t, ours_t));
}

// Turns each event's data (the peer's write time) into a text delta.
class EventsAsText : public RawStream {
public:
    explicit EventsAsText(GenericEventSource s) : source_(std::move(s)) {}
    asio::awaitable<std::optional<Result>> next() override {
        while (auto item = co_await source_.next()) {
            // Items of other kinds are passed over, so the caller sees one delta per event. The
            // data is copied into a string that the delta owns, so it does not depend on the
            // source's buffer.
            if (item->kind == GenericEventSource::Item::Kind::Event) co_return Result(raw::TextDelta{std::string(item->event.data)});
        }
        co_return std::nullopt;
    }

private:
    GenericEventSource source_;
};

// Takes its own copy to sort, which leaves the caller's order alone. The index is rounded down
// without interpolation: for 2,000 values p = 0.5 gives index 999 and p = 0.99 gives 1979. An
// empty input yields 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Sends 2,000 events 1 ms apart, each carrying its write time, and records how late each one is
// seen, first on a plain socket and then as a Text item. Each pass takes at least about 2 s
// because of the pacing.
void latency(asio::io_context& io) {
    constexpr int kEvents = 2000;
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}};
    t.framing = Transcript::Framing::Close;
    t.stamp = true;
    for (int i = 0; i < kEvents; ++i) t.pieces.push_back({"data: {ts}\n\n", 1});
    ModelPeer peer;
    peer.script({t});
    // The raw tick count of the steady clock, divided by 1000 below on the basis that a tick is a
    // nanosecond. The peer's stamps must come from the same clock, or the differences mean
    // nothing.
    const auto now_ns = [] { return static_cast<double>(Clock::now().time_since_epoch().count()); };

    std::vector<double> plain;
    // Holds bytes that do not yet form a complete event, since a read may end anywhere; the
    // response head also passes through here and is erased with the first event.
    std::string pending;
    run(io, plain_read(peer.port(), [&](std::string_view bytes) {
        // Taken before any parsing, so the search and the number conversion are not counted.
        // Events that arrive in one read share this time.
        const double now = now_ns();
        pending.append(bytes);
        for (auto at = pending.find("data: "); at != std::string::npos; at = pending.find("data: ")) {
            const auto end = pending.find("\n\n", at);
            if (end == std::string::npos) break;
            // The number lies between the prefix and the blank line. For "data: 5000" the blank
            // line is at 10, so four characters from position 6 give 5000; with now at 12000 the
            // latency is 7 us.
            plain.push_back((now - std::stod(pending.substr(at + 6, end - at - 6))) / 1000.0);
            pending.erase(0, end + 2);
        }
    }));

    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    std::vector<double> ours;
    run(io, [&]() -> asio::awaitable<void> {
        auto stream = StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "bench",
                                                          std::make_unique<EventsAsText>(GenericEventSource(client, client.post("/raw"))));
        while (auto item = co_await stream->next()) {
            // Read as soon as the item is there, before its type is checked, to match the plain
            // reader.
            const double now = now_ns();
            if (const auto* c = std::get_if<StreamedAssistantContent>(&*item)) {
                // Items that are not text, such as a closing one, carry no write time and are left
                // out.
                if (const auto* text = std::get_if<Text>(c)) ours.push_back((now - std::stod(text->text)) / 1000.0);
            }
        }
    }());
    std::printf("latency per token, %d events at 1 ms (microseconds from peer write):\n", kEvents);
    std::printf("  plain socket read: median %7.1f  p99 %7.1f (anchor, %zu events)\n", percentile(plain, 0.5),
                percentile(plain, 0.99), plain.size());
    std::printf("  Text item:         median %7.1f  p99 %7.1f (%zu events)\n", percentile(ours, 0.5), percentile(ours, 0.99),
                ours.size());
    std::printf("  added median latency: %.1f us (aim < 100)\n", percentile(ours, 0.5) - percentile(plain, 0.5));
}

}  // namespace

int main() {
    asio::io_context io;
    parsing(io);
    // Optional because of its fixed running time; parsing is called on every run.
    if (bench::wanted("latency")) latency(io);
}
