#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "core/error.hpp"
#include "core/temp_dir.hpp"
#include "platform/desktop/single_instance.hpp"

namespace velmora {
namespace single_instance_test {

namespace fs = std::filesystem;
using namespace single_instance;

struct SingleInstanceTest : testing::Test {
    test::TempDir tmp;
    fs::path root = tmp.path();
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsWholeArgumentListOver) {
    auto socket = socket_path(root / "data");
    EXPECT_FALSE(hand_over(socket, {"velmora"}));  // nobody listens yet

    std::promise<std::vector<std::string>> got;
    Listener listener(socket, [&](std::vector<std::string> args) { got.set_value(std::move(args)); });
    std::vector<std::string> args = {"/usr/bin/velmora", "--open-here", "/tmp/a b/数据", "", std::string(5000, 'x')};
    EXPECT_TRUE(hand_over(socket, args));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), args);
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    listener.close();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(hand_over(socket, {"velmora"}));
}

TEST_F(SingleInstanceTest, StaleSocketFileIsReplaced) {
    auto socket = socket_path(root);
    // A socket file left behind by a killed process: bound once, nobody listens.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket));

    EXPECT_FALSE(hand_over(socket, {"x"}));
    Listener again(socket, [](auto) {});
    EXPECT_TRUE(hand_over(socket, {"x"}));
}

TEST_F(SingleInstanceTest, ALongDataDirectoryKeepsItsSocketInside) {
    auto deep = root / std::string(100, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    ASSERT_GT((deep / "velmora.sock").string().size(), sizeof(sockaddr_un::sun_path));
    auto socket = socket_path(deep);
    EXPECT_EQ(socket, deep / "velmora.sock");
    EXPECT_FALSE(hand_over(socket, {"velmora"}));
    std::promise<void> seen;
    Listener listener(socket, [&](auto) { seen.set_value(); });
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_TRUE(hand_over(socket, {"velmora"}));
    EXPECT_EQ(seen.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    listener.close();
    EXPECT_FALSE(fs::exists(socket));
}

// A peer in a user namespace of its own, as every sandbox is, is answered
// with a refusal and its arguments never reach the program.
TEST_F(SingleInstanceTest, APeerInAnotherUserNamespaceIsRefused) {
    auto socket = socket_path(root);
    std::atomic<int> calls = 0;
    Listener listener(socket, [&](auto) { ++calls; });
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
        try {
            hand_over(socket, {"velmora", "velmora://callback?token=t"});
        } catch (const Error& e) {
            ::_exit(std::string_view(e.what()) == "the running instance refused the hand-over" ? 0 : 3);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same process outside is served.
    EXPECT_TRUE(hand_over(socket, {"velmora"}));
    listener.close();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velmora
