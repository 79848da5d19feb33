// What a service builds from one walk of a row cache, kept until the cache's
// generation moves: every put, removal and in-place update through the DAO
// moves it. Copies of a KeptIndex share what it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace velmora::dao {

template <class T>
class KeptIndex {
public:
    // The kept value, or `build()`'s when the generation of `map` moved since.
    template <class Map, class Build>
    std::shared_ptr<const T> get(const Map& map, Build&& build) const {
        // Read before the walk: a change during it leaves the value stale
        // (made again at the next call), never wrong for what it saw.
        const std::uint64_t generation = map.generation();
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value && state_->generation == generation) return state_->value;
        }
        std::shared_ptr<const T> made = std::make_shared<const T>(build());
        std::lock_guard lock(state_->mutex);
        state_->generation = generation;
        state_->value = made;
        return made;
    }

private:
    struct State {
        std::mutex mutex;
        std::uint64_t generation = 0;
        std::shared_ptr<const T> value;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::dao
