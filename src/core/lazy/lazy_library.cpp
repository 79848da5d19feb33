#include "core/lazy/lazy_library.hpp"
#include "core/lazy/preload.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::lazy {

namespace {

// In the order of Lib.
constexpr const char* kSonames[] = {
#define VELMORA_LAZY_LIB(key, soname) soname,
#include "lazy_libraries.inc"
#undef VELMORA_LAZY_LIB
};

struct Slot {
    std::atomic<void*> handle{nullptr};
    std::mutex load;
};

// The library's handle, loading it if needed; nullptr with the loader's
// message in `error` when it cannot be loaded.
void* handle(Lib lib, const char*& error) noexcept {
    static std::array<Slot, std::size(kSonames)> slots;
    auto& s = slots[static_cast<std::size_t>(lib)];
    if (auto* h = s.handle.load(std::memory_order_acquire)) return h;
    std::lock_guard guard(s.load);
    if (auto* h = s.handle.load(std::memory_order_acquire)) return h;
    // Kept loaded for the life of the process: the stubs keep its addresses.
    void* h = ::dlopen(kSonames[static_cast<std::size_t>(lib)], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        const char* why = ::dlerror();
        error = why ? why : "unknown loader error";
        return nullptr;
    }
    s.handle.store(h, std::memory_order_release);
    return h;
}

}  // namespace

const char* soname(Lib lib) noexcept { return kSonames[static_cast<std::size_t>(lib)]; }

void preload_http() noexcept {
    // A failure is left to the first call, which reports it.
    const char* why = nullptr;
    (void)handle(Lib::Curl, why);
}

}  // namespace velmora::lazy

// The TLS library that libcurl's RTMP and LDAP support bring along sets itself
// up as it loads (about a mebibyte of tables and pages) unless the program
// says otherwise through this hook; nothing here uses it, and a library that
// did would call its explicit set-up first. The program's link exports it.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

// The linker gathers the addresses of the stubs' bindings into a section of
// their own and names its ends.
extern "C" __attribute__((visibility("hidden"))) VelmoraLazySymbol* const __start_velmora_lazy[];
extern "C" __attribute__((visibility("hidden"))) VelmoraLazySymbol* const __stop_velmora_lazy[];

std::span<VelmoraLazySymbol* const> velmora::lazy::symbols() noexcept {
    return {__start_velmora_lazy, __stop_velmora_lazy};
}

// Called by a stub on its first call, with the argument registers saved: the
// address of the library's function, which the stub then jumps to. Nothing may
// unwind through the stub, so a library or function the system lacks ends the
// process with the reason.
extern "C" __attribute__((visibility("hidden"))) void* velmora_lazy_bind(VelmoraLazySymbol* symbol) noexcept {
    const char* why = nullptr;
    void* h = velmora::lazy::handle(symbol->lib, why);
    void* fn = h ? ::dlsym(h, symbol->name) : nullptr;
    if (!fn) {
        if (h) {
            why = ::dlerror();
            if (!why) why = "symbol not found";
        }
        std::string line = std::string("fatal: ") + velmora::lazy::soname(symbol->lib) +
                           ": cannot bind " + symbol->name + ": " + why + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        std::abort();
    }
    __atomic_store_n(&symbol->target, reinterpret_cast<void (*)()>(fn), __ATOMIC_RELEASE);
    return fn;
}
