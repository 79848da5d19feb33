// Shared by the model-stream benchmarks: running one task on an io_context
// to completion, elapsed seconds, and a raw stream with no adapter.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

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

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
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
        return std::optional<Result>(Result(kiln_core::raw::TextDelta{std::move(item->event.data)}));
    }

    std::unique_ptr<kiln_core::GenericEventSource> source_;
};

}  // namespace velmora::bench
