// Libraries that few features use, loaded on first use instead of at start-up:
// each one linked into the program cost the dynamic linker start-up time,
// though most runs never call it. Their functions are reached through small
// entry stubs (lazy_stubs.cpp) that bind to the library when first called.
#pragma once

#include <span>

namespace velmora::lazy {

// One per library; its soname comes from the build (lazy_libraries.inc).
enum class Lib {
#define VELMORA_LAZY_LIB(key, soname) key,
#include "lazy_libraries.inc"
#undef VELMORA_LAZY_LIB
};

// The name the library is loaded by.
const char* soname(Lib lib) noexcept;

}  // namespace velmora::lazy

// One stub's binding: where it jumps (its resolver until bound), the
// function's name and its library.
struct VelmoraLazySymbol {
    void (*target)();
    const char* name;
    velmora::lazy::Lib lib;
};

namespace velmora::lazy {

// Every stub's binding, so that a check can bind each one against the system's
// libraries before a user's first call would.
std::span<VelmoraLazySymbol* const> symbols() noexcept;

}  // namespace velmora::lazy
