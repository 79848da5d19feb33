// A sharded concurrent hash map keyed by text, as the row caches use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/held_locks.hpp"

namespace velmora::dao {

// Four shards per hardware thread, raised to a power of two; computed once per process.
std::size_t shard_count_for(unsigned hardware_threads);
std::size_t default_shard_count();
// A fresh random key for one map's hasher.
std::uint64_t random_hash_key();

// Keyed hash: the key is random per map and per run, so iteration order follows no rule.
struct KeyedHash {
    using is_transparent = void;
    std::uint64_t key = 0;

    static std::uint64_t mix(std::uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = key ^ (s.size() * 0x9e3779b97f4a7c15ULL);
        const char* p = s.data();
        std::size_t n = s.size();
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix(h ^ w);
        }
        if (n) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, n);
            h = mix(h ^ w ^ (std::uint64_t(n) << 56));
        }
        return mix(h);
    }
};

template <class V>
class ShardedMap {
public:
    ShardedMap() : ShardedMap(default_shard_count()) {}
    explicit ShardedMap(std::size_t shards)
        : hash_{random_hash_key()}, shards_(std::make_unique<Shard[]>(shards)), mask_(shards - 1) {
        for (std::size_t i = 0; i < shards; ++i) shards_[i].map = Map(0, hash_);
    }

    std::size_t shard_count() const noexcept { return mask_ + 1; }

    // A copy of the value under `key`, taken under the shard's read lock.
    std::optional<V> get(std::string_view key) const {
        std::size_t h = hash_(key);
        auto& s = shard(h);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // Calls `f(value)` under the shard's read lock; false when the key is absent.
    template <class F>
    bool with(std::string_view key, F&& f, const std::source_location& where = std::source_location::current()) const {
        auto& s = shard(hash_(key));
        const held_locks::Hold hold(&s, false, where);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        f(it->second);
        return true;
    }

    // Puts `value` under `key` and gives back the value it replaced.
    std::optional<V> put(std::string key, V value,
                         const std::source_location& where = std::source_location::current()) {
        auto& s = shard(hash_(key));
        const held_locks::Hold hold(&s, true, where);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
        generation_.fetch_add(1);
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    // Puts every (key, value) of `entries`, a later one over an earlier one of
    // the same key, taking each shard's lock once: a table's load puts
    // thousands of rows, and a lock and a count for each cost as much as the rows.
    void put_all(std::vector<std::pair<std::string, V>> entries) {
        const std::size_t shards = mask_ + 1;
        std::vector<std::uint32_t> shard_of(entries.size());
        std::vector<std::size_t> first(shards + 1, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            shard_of[i] = static_cast<std::uint32_t>(shard_index(hash_(entries[i].first)));
            ++first[shard_of[i] + 1];
        }
        for (std::size_t i = 0; i < shards; ++i) first[i + 1] += first[i];
        // Entries grouped by shard, each group in the order given.
        std::vector<std::size_t> order(entries.size());
        auto next = first;
        for (std::size_t i = 0; i < entries.size(); ++i) order[next[shard_of[i]]++] = i;
        for (std::size_t i = 0; i < shards; ++i) {
            if (first[i] == first[i + 1]) continue;
            auto& s = shards_[i];
            const held_locks::Hold hold(&s, true, std::source_location::current());
            std::unique_lock lock(s.mutex);
            for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
                auto& [key, value] = entries[order[k]];
                s.map.insert_or_assign(std::move(key), std::move(value));
            }
            generation_.fetch_add(1);
        }
    }

    // The value under `key`; `make()` fills it first when the key is absent,
    // so concurrent callers of one key all get the same value.
    template <class Make>
    V get_or_insert(std::string_view key, Make&& make,
                    const std::source_location& where = std::source_location::current()) {
        auto& s = shard(hash_(key));
        {
            std::shared_lock lock(s.mutex);
            if (auto it = s.map.find(key); it != s.map.end()) return it->second;
        }
        const held_locks::Hold hold(&s, true, where);
        std::unique_lock lock(s.mutex);
        if (auto it = s.map.find(key); it != s.map.end()) return it->second;
        generation_.fetch_add(1);
        return s.map.emplace(std::string(key), make()).first->second;
    }

    std::optional<V> remove(std::string_view key,
                            const std::source_location& where = std::source_location::current()) {
        auto& s = shard(hash_(key));
        std::optional<V> old;
        const held_locks::Hold hold(&s, true, where);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return old;
        old.emplace(std::move(it->second));
        s.map.erase(it);
        generation_.fetch_add(1);
        return old;
    }

    // Empties the map shard after shard; never locks the whole map.
    void clear() {
        for (std::size_t i = 0; i <= mask_; ++i) {
            Map drop(0, hash_);
            {
                const held_locks::Hold hold(&shards_[i], true, std::source_location::current());
                std::unique_lock lock(shards_[i].mutex);
                drop.swap(shards_[i].map);
                generation_.fetch_add(1);
            }
        }
    }

    // Room for about `n` entries in all, spread over the shards (spares rehashing a bulk load).
    void reserve(std::size_t n) {
        std::size_t per = n / (mask_ + 1) + n / (4 * (mask_ + 1)) + 1;
        for (std::size_t i = 0; i <= mask_; ++i) {
            const held_locks::Hold hold(&shards_[i], true, std::source_location::current());
            std::unique_lock lock(shards_[i].mutex);
            shards_[i].map.reserve(per);
            generation_.fetch_add(1);
        }
    }

    // Walks the entries shard by shard, each under its read lock: f(key, value).
    template <class F>
    void for_each(F&& f, const std::source_location& where = std::source_location::current()) const {
        for (std::size_t i = 0; i <= mask_; ++i) {
            const held_locks::Hold hold(&shards_[i], false, where);
            std::shared_lock lock(shards_[i].mutex);
            for (auto& [k, v] : shards_[i].map) f(k, v);
        }
    }

    std::vector<V> values() const {
        std::vector<V> out;
        out.reserve(size());
        for_each([&](const std::string&, const V& v) { out.push_back(v); });
        return out;
    }

    // Changes with every put, insert, removal, clearing or rehash, and with
    // every touch: the same number before and after a walk means the same
    // entries in the same order.
    std::uint64_t generation() const noexcept { return generation_.load(); }
    // Marks a change made to a value in place, so that what was built from
    // a walk is built again.
    void touch() noexcept { generation_.fetch_add(1); }

    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i <= mask_; ++i) {
            std::shared_lock lock(shards_[i].mutex);
            n += shards_[i].map.size();
        }
        return n;
    }

private:
    using Map = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
    struct Shard {
        mutable std::shared_mutex mutex;
        Map map;
    };
    // The high bits pick the shard; the table inside uses the hash modulo its size.
    std::size_t shard_index(std::size_t h) const noexcept { return (h >> 40) & mask_; }
    Shard& shard(std::size_t h) const noexcept { return shards_[shard_index(h)]; }

    KeyedHash hash_;
    std::atomic<std::uint64_t> generation_{0};
    std::unique_ptr<Shard[]> shards_;
    std::size_t mask_;
};

}  // namespace velmora::dao
