// Linked into every test program: after the last test the runtime's workers
// stop before the program's statics are destroyed, so a handler still running
// (a session closing, a sweep waking) never meets a destroyed object.
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace {

class RuntimeExit : public ::testing::Environment {
public:
    void TearDown() override { velmora::runtime::stop_for_exit(); }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new RuntimeExit);

}  // namespace
