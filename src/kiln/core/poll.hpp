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
    static Poll wait() { return {}; }
    static Poll ready(std::optional<T> v) { return {false, std::move(v)}; }
};

}  // namespace velmora::kiln_core
