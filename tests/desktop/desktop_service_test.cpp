// The lines one step of the desktop service's scrolling into view scrolls.
// (The service against a live window is in desktop_linux_test.)
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/service/service_desktop.hpp"

namespace velmora {
namespace {

TEST(DesktopServiceScroll, TheAmountGrowsWithTheDistance) {
    const std::vector<std::pair<std::int64_t, std::int32_t>> cases = {
        {1, 1}, {79, 1}, {80, 2}, {249, 2}, {250, 3}, {100000, 3}, {-1, -1}, {-79, -1}, {-80, -2}, {-300, -3},
    };
    for (auto [d, lines] : cases) EXPECT_EQ(DesktopService::scroll_amount(d), lines) << d;
}

}  // namespace
}  // namespace velmora
