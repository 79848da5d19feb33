/*
 * Keeps one process-wide list, built empty on first use, and writes a key into each of its
 * entries.
 */
#include "core/cloud_provide.hpp"

namespace velmora::cloud_provide {

const List& cloud_list() {
    static const List list{std::vector<Entry>{}};
    return list;
}

void update_cloud_key(const std::optional<std::string>& key) {
    auto entries = cloud_list().read();
    for (const auto& entry : *entries) entry.write()->key = key;
}

}  // namespace velmora::cloud_provide
