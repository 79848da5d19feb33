#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/dao/sharded_map.hpp"

namespace velmora {
namespace sharded_map_test {

using Entries = std::vector<std::pair<std::string, int>>;

// What the map holds, in key order.
std::map<std::string, int> contents(const dao::ShardedMap<int>& map) {
    std::map<std::string, int> out;
    map.for_each([&](const std::string& key, int value) { out[key] = value; });
    return out;
}

// Many keys over few shards, so that every shard takes a group of them.
Entries numbered(int count, int value_base) {
    Entries out;
    for (int i = 0; i < count; ++i) out.emplace_back("key" + std::to_string(i), value_base + i);
    return out;
}

TEST(ShardedMapPutAll, holds_what_puts_one_by_one_would_hold) {
    struct Case {
        const char* what;
        Entries before;
        Entries all;
    };
    const std::vector<Case> cases = {
        {"into an empty map", {}, numbered(500, 0)},
        {"a key twice: the later wins", {}, {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"a", 5}}},
        {"over entries there before", numbered(300, 0), numbered(200, 1000)},
        {"nothing", numbered(10, 0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dao::ShardedMap<int> bulk(8), single(8);
        for (auto& [k, v] : c.before) {
            bulk.put(k, v);
            single.put(k, v);
        }
        for (auto& [k, v] : c.all) single.put(k, v);
        auto generation = bulk.generation();
        bulk.put_all(c.all);
        EXPECT_EQ(contents(bulk), contents(single));
        EXPECT_EQ(bulk.size(), single.size());
        for (auto& [k, v] : contents(single)) EXPECT_EQ(bulk.get(k), v) << k;
        // A text built from a walk before the fill must be built again.
        if (!c.all.empty()) EXPECT_NE(bulk.generation(), generation);
    }
}

}  // namespace sharded_map_test
}  // namespace velmora
