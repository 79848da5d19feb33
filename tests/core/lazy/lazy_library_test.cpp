// Each entry stub names a function its library has on this system: a stub
// filed under the wrong library, or a function this release of the library
// lacks, would end the program at a user's first call instead of here.
#include "core/lazy/lazy_library.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace lazy_library_test {

TEST(LazyLibrary, every_stub_binds_in_its_library) {
    auto symbols = lazy::symbols();
    ASSERT_FALSE(symbols.empty());
    std::vector<std::string> unbound;
    for (const auto* symbol : symbols) {
        const char* soname = lazy::soname(symbol->lib);
        void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
        if (!handle || !::dlsym(handle, symbol->name)) unbound.push_back(std::string(soname) + ": " + symbol->name);
    }
    EXPECT_THAT(unbound, testing::IsEmpty());
}

}  // namespace lazy_library_test
}  // namespace velmora
