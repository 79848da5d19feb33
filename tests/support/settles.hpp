// Whether a figure that grows while something is still going on stops
// growing: it must hold still for a whole second within the limit.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::test {

template <class Read>
bool settles(Read read, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = read();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = read();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(1)) {
            return true;
        }
    }
    return false;
}

}  // namespace velmora::test
