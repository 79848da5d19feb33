/*
 * Eight threads ask a fresh registry for the same component at once; a counter in its constructor
 * shows that it was built a single time, and comparing the pointers shows that the threads share
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/system/app_registry.hpp"

namespace velmora {
namespace app_registry_test {

std::atomic<int> built{0};

struct SlowComponent {
    SlowComponent() {
        ++built;
        // Long enough that every caller arrives while the first one builds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

VELMORA_INSTALLER(SlowComponent, [](AppRegistry&) { return std::make_shared<SlowComponent>(); });

TEST(AppRegistry, first_requests_at_once_build_a_component_once) {
    AppRegistry app;
    // The counter belongs to the whole process, so the check uses the difference from here.
    const int before = built.load();
    std::vector<std::shared_ptr<SlowComponent>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the vector is not resized meanwhile, so no lock is
    // needed.
    for (auto& slot : seen) threads.emplace_back([&app, &slot] { slot = app.require<SlowComponent>(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(built.load() - before, 1);
    for (auto& p : seen) EXPECT_EQ(p, seen.front());
    ASSERT_NE(seen.front(), nullptr);
}

}  // namespace
}  // namespace velmora
