/*
 * Turns macros given at compile time into constants; kHangBinary and kFailSandboxStep are defined
 * only when their macros are.
 */
#include "support/build_paths.hpp"

namespace velmora::test {
const char* const kSourceDir = VELMORA_SOURCE_DIR_VALUE;
const char* const kBinary = VELMORA_BINARY_VALUE;
#ifdef VELMORA_HANG_BINARY_VALUE
const char* const kHangBinary = VELMORA_HANG_BINARY_VALUE;
#endif
#ifdef VELMORA_FAIL_SANDBOX_STEP_VALUE
const char* const kFailSandboxStep = VELMORA_FAIL_SANDBOX_STEP_VALUE;
#endif
}  // namespace velmora::test
