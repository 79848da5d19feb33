// A per-thread cache of compiled expressions (regular expressions, JSONPath
// queries, transforms), keyed by their text: jobs run the same few
// expressions again and again. Bounded: when full it starts over.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

template <class T, std::size_t Capacity = 128>
class CompiledCache {
public:
    // The compiled form of `key`, made by `make(key)` on a miss; what `make`
    // throws is not cached.
    template <class Make>
    std::shared_ptr<const T> get(std::string_view key, Make&& make) {
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        std::shared_ptr<const T> made = make(key);
        if (entries_.size() >= Capacity) entries_.clear();
        entries_.emplace(std::string(key), made);
        return made;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<const T>, Hash, std::equal_to<>> entries_;
};

}  // namespace velmora
