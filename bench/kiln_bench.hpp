// Shared by the model-stream benchmarks: running one task on an io_context
// to completion, elapsed seconds, and a raw stream with no adapter.
#pragma once

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "figures.hpp"
#include "kiln/core/sse.hpp"
#include "kiln/core/streaming/streaming.hpp"

namespace velmora::bench {

// Runs `task` on `io` until it is done and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// For profiling one part alone: KILN_BENCH_ONLY names the part to run
// (unset: all of them).
inline bool wanted(const char* part) {
    const char* only = std::getenv("KILN_BENCH_ONLY");
    return only == nullptr || std::string_view(only) == part;
}

// Interleaved rounds of a throughput comparison: KILN_BENCH_ROUNDS, else `fallback`.
inline int rounds(int fallback) {
    const char* r = std::getenv("KILN_BENCH_ROUNDS");
    const int n = r ? std::atoi(r) : 0;
    return n > 0 ? n : fallback;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Seconds of one timed part over interleaved rounds (0 when not run).
struct Timings {
    std::vector<double> runs;
    template <class F>
    void time(const char* part, F&& f) {
        if (!wanted(part)) return;
        const auto t0 = std::chrono::steady_clock::now();
        f();
        runs.push_back(seconds_since(t0));
    }
    double median() const { return bench::median(runs); }
};

// The ratio of each round (anchor over ours), and their median.
inline double median_ratio(const Timings& anchor, const Timings& ours) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(anchor.runs.size(), ours.runs.size()); ++i) r.push_back(anchor.runs[i] / ours.runs[i]);
    return median(r);
}

inline std::string ratio_list(const Timings& anchor, const Timings& ours) {
    std::string out;
    for (std::size_t i = 0; i < std::min(anchor.runs.size(), ours.runs.size()); ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%s%.2f", i ? " " : "", anchor.runs[i] / ours.runs[i]);
        out += b;
    }
    return out;
}

// Each event's data as a text item, with no adapter: the streaming response's own share.
class EventsAsText final : public kiln_core::RawStream {
public:
    explicit EventsAsText(std::unique_ptr<kiln_core::GenericEventSource> s) : source_(std::move(s)) {}
    boost::asio::awaitable<std::optional<Result>> next() override {
        for (;;) {
            auto polled = try_next();
            if (!polled.pending) co_return std::move(polled.value);
            if (auto out = as_text(co_await source_->next())) co_return std::move(*out);
        }
    }
    kiln_core::Poll<Result> try_next() override {
        for (;;) {
            auto polled = source_->try_next();
            if (polled.pending) return kiln_core::Poll<Result>::wait();
            if (auto out = as_text(std::move(polled.value))) return kiln_core::Poll<Result>::ready(std::move(*out));
        }
    }

private:
    // An item to hand on (none: the source ended), or nothing for a non-event.
    static std::optional<std::optional<Result>> as_text(std::optional<kiln_core::GenericEventSource::Item> item) {
        if (!item) return std::optional<Result>();
        if (item->kind != kiln_core::GenericEventSource::Item::Kind::Event) return std::nullopt;
        return std::optional<Result>(Result(kiln_core::raw::TextDelta{std::string(item->event.data)}));
    }

    std::unique_ptr<kiln_core::GenericEventSource> source_;
};

// Events of one request read from the event source alone (the anchor of the stream benchmarks).
inline boost::asio::awaitable<std::size_t> source_events(const kiln_core::Client& client, std::string path) {
    kiln_core::GenericEventSource source(client, client.post(path));
    std::size_t n = 0;
    while (auto item = co_await source.next()) n += item->kind == kiln_core::GenericEventSource::Item::Kind::Event;
    co_return n;
}

// Items of a raw stream read through a streaming response.
inline boost::asio::awaitable<std::size_t> response_items(std::string provider, std::unique_ptr<kiln_core::RawStream> raw) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto s = kiln_core::StreamingCompletionResponse::stream(ex, std::move(provider), std::move(raw));
    std::size_t n = 0;
    while (auto item = co_await s->next()) ++n;
    co_return n;
}

// Each event's data as a text item through a streaming response: the response's own share.
inline boost::asio::awaitable<std::size_t> bare_items(const kiln_core::Client& client, std::string path, std::string provider) {
    std::unique_ptr<kiln_core::RawStream> raw =
        std::make_unique<EventsAsText>(std::make_unique<kiln_core::GenericEventSource>(client, client.post(path)));
    auto items = response_items(std::move(provider), std::move(raw));
    co_return co_await std::move(items);
}

}  // namespace velmora::bench
