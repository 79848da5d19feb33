// Linked into every test program: after the last test the threads that
// closes left running end and the runtime's workers stop before the program's
// statics are destroyed, so a handler still running (a session closing, a
// sweep waking) never meets a destroyed object.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"

namespace {

class RuntimeExit : public ::testing::Environment {
public:
    void TearDown() override {
        // Threads a close stopped waiting for (a session's decode and encode
        // threads under load) end first, bounded: they need the workers to
        // finish, and they use statics that are destroyed next.
        velmora::TaskGroup::wait_left_threads(std::chrono::seconds(2));
        velmora::runtime::stop_for_exit();
    }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new RuntimeExit);

}  // namespace
