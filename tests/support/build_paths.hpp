// Where the tests find the source tree and the program. Defined in one file of
// each test binary, so that the other files compile to the same object in
// every checkout and are shared through the compiler cache.
#pragma once

namespace velmora::test {
extern const char* const kSourceDir;
extern const char* const kBinary;
extern const char* const kHangBinary;  // the process tests' only
extern const char* const kFailSandboxStep;  // the process tests' only: support/fail_sandbox_step.c
}  // namespace velmora::test

#define VELMORA_SOURCE_DIR (::velmora::test::kSourceDir)
#define VELMORA_BINARY (::velmora::test::kBinary)
#define VELMORA_HANG_BINARY (::velmora::test::kHangBinary)
#define VELMORA_FAIL_SANDBOX_STEP (::velmora::test::kFailSandboxStep)
