// The main of every test program. After the last test the threads that
// closes left running end and the runtime's workers stop; then the program
// ends the way velmora itself does, with _exit after flushing its output:
// static destructors never run under a thread that is still winding down
// (a session's channel or sweep handler), as they never do in the program.
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"

namespace {

class RuntimeExit : public ::testing::Environment {
public:
    void TearDown() override {
        // Threads a close stopped waiting for (a session's decode and encode
        // threads under load) end first, bounded: they need the workers to
        // finish.
        velmora::TaskGroup::wait_left_threads(std::chrono::seconds(2));
        velmora::runtime::stop_for_exit();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RuntimeExit);
    const int rc = RUN_ALL_TESTS();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    ::_exit(rc);
}
