// The lines one step of the desktop service's scrolling into view scrolls, and
// the input connection the service keeps across its bodies on an X server of
// the test's own. (The service against a live window is in desktop_linux_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/service/service_desktop.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/x_server.hpp"

namespace velmora {
namespace desktop_service_test {

using test::run_async;

TEST(DesktopServiceScroll, TheAmountGrowsWithTheDistance) {
    const std::vector<std::pair<std::int64_t, std::int32_t>> cases = {
        {1, 1}, {79, 1}, {80, 2}, {249, 2}, {250, 3}, {100000, 3}, {-1, -1}, {-79, -1}, {-80, -2}, {-300, -3},
    };
    for (auto [d, lines] : cases) EXPECT_EQ(DesktopService::scroll_amount(d), lines) << d;
}

// The process's open sockets (an X connection is one; the test's peers talk through pipes).
std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return n;
}

template <class T>
std::string failure_of(boost::asio::awaitable<T> task) {
    try {
        run_async(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(DesktopServiceInput, TheConnectionStaysOpenAndFollowsARestartedServer) {
    test::XServer x;
    if (!x.ok()) GTEST_SKIP() << x.why();
    const char* before = std::getenv("DISPLAY");
    const std::string previous = before ? before : "";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto pointer = [&] { return test::run_capture("DISPLAY=" + x.display() + " xdotool getmouselocation --shell 2>/dev/null"); };
    DesktopService service;
    test::LogCapture logs;

    // Open between bodies: the exit closes it, the next body opens it again.
    run_async(service.click(11, 12, "", false));
    EXPECT_EQ(pointer().rfind("X=11\nY=12\n", 0), 0u) << pointer();
    const std::size_t open = open_sockets();
    run_async(service.move_mouse(13, 14));
    EXPECT_EQ(open_sockets(), open);
    run_async(service.on_exit());
    EXPECT_EQ(open_sockets(), open - 1);
    run_async(service.click(15, 16, "", false));
    EXPECT_EQ(open_sockets(), open);
    EXPECT_EQ(pointer().rfind("X=15\nY=16\n", 0), 0u) << pointer();

    // Killed and started again between two clicks: the second reaches the new server.
    ASSERT_TRUE(x.restart()) << x.why();
    run_async(service.click(21, 22, "RIGHT", false));
    EXPECT_EQ(pointer().rfind("X=21\nY=22\n", 0), 0u) << pointer();
    run_async(service.key_combo("shift+a"));

    // Gone: the display failure, in the log as well; started again, input works again.
    x.kill();
    const std::string gone = "failed to initialize input simulation: cannot open display " + x.display();
    EXPECT_EQ(failure_of(service.click(31, 32, "", false)), gone);
    EXPECT_EQ(failure_of(service.type_text("abc")), gone);
    ASSERT_TRUE(x.restart()) << x.why();
    run_async(service.click(41, 42, "", true));
    EXPECT_EQ(pointer().rfind("X=41\nY=42\n", 0), 0u) << pointer();

    const auto lines = logs.lines();
    EXPECT_EQ(count(lines, "[desktop] inject ok"), 6u);
    EXPECT_EQ(count(lines, "[desktop] inject failed: " + gone), 2u);
    run_async(service.on_exit());
    if (before) {
        ::setenv("DISPLAY", previous.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace velmora
