// Per-key asynchronous locks: read-check-write sequences on one key (a
// device's links, a device's profile, a trusted endpoint) hold the key's lock
// across their awaits, so two of them never interleave. Different keys run in
// parallel. A key's lock is made on first use and dropped once nobody holds
// or waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace velmora {

class KeyedLocks {
public:
    // Held while alive; releasing it lets the next waiter of the key in.
    using Guard = std::shared_ptr<void>;

    KeyedLocks();
    // Waits for the key's lock. Copies of a KeyedLocks share their keys.
    boost::asio::awaitable<Guard> lock(std::string key) const;
    // Keys held or waited for now.
    std::size_t size() const;

private:
    struct Map;
    std::shared_ptr<Map> map_;
};

}  // namespace velmora
