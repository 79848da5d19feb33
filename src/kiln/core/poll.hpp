// What a stream has without waiting: either nothing yet (`pending`), or what
// its next() would return now (an item, none at the end). Streams offer it
// beside next() so items already buffered pass without a coroutine wait.
#pragma once

#include <optional>
#include <utility>

namespace velmora::kiln_core {

template <class T>
struct Poll {
    bool pending = true;
    std::optional<T> value;
    // Written out: as an aggregate with a member initialiser, GCC clears the
    // whole record (several hundred bytes for the stream items) first.
    Poll() noexcept {}
    Poll(bool p, std::optional<T> v) : pending(p), value(std::move(v)) {}
    static Poll wait() { return {}; }
    static Poll ready(std::optional<T> v) { return {false, std::move(v)}; }
};

}  // namespace velmora::kiln_core
