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
        while (auto item = co_await source_->next()) {
            if (item->kind == kiln_core::GenericEventSource::Item::Kind::Event) {
                co_return Result(kiln_core::raw::TextDelta{std::move(item->event.data)});
            }
        }
        co_return std::nullopt;
    }

private:
    std::unique_ptr<kiln_core::GenericEventSource> source_;
};

}  // namespace velmora::bench
