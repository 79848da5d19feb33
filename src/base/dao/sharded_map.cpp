/*
 * Settles how many shards a map gets and the random key of its hasher.
 */
#include "base/dao/sharded_map.hpp"

#include <bit>
#include <random>
#include <thread>

namespace velmora::dao {

std::size_t shard_count_for(unsigned hardware_threads) {
    if (hardware_threads == 0) return 4;
    // 6 threads give 24, raised to 32: ShardedMap masks with count minus one.
    return std::max<std::size_t>(4, std::bit_ceil(std::size_t(hardware_threads) * 4));
}

std::size_t default_shard_count() {
    static const std::size_t count = shard_count_for(std::thread::hardware_concurrency());
    return count;
}

std::uint64_t random_hash_key() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen();
}

}  // namespace velmora::dao
