// The per-socket session registry that the socket handlers share.
#include <gtest/gtest.h>

#include "platform/web/ws/socket_sessions.hpp"

namespace velmora {
namespace socket_sessions_test {

struct Client {};
struct Queue {};

// Closing one session of a socket leaves the lock of a session still on its
// way to `put_client` (an open of another session on the same socket).
TEST(SocketSessions, a_removed_session_leaves_the_locks_of_the_others) {
    SocketSessions<Client, Queue> s;
    auto a = s.lock_for("sock", "a");
    s.put_client("sock", "a", std::make_shared<Client>());
    auto b = s.lock_for("sock", "b");
    s.remove_client("sock", "a", true);
    EXPECT_FALSE(s.find_lock("sock", "a"));
    EXPECT_EQ(s.find_lock("sock", "b"), b);
    EXPECT_TRUE(s.has_socket("sock"));
    s.remove_client("sock", "b", true);
    EXPECT_FALSE(s.has_socket("sock"));
}

}  // namespace
}  // namespace velmora
