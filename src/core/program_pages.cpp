#include "core/program_pages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace velmora::program_pages {

namespace {

bool traced() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "TracerPid:") {
            long pid = 0;
            in >> pid;
            return pid != 0;
        }
        in.ignore(1 << 20, '\n');
    }
    return true;  // unknown: as if traced
}

struct Release {
    std::uintptr_t page = 0;
    std::size_t bytes = 0;
};

// The first object listed is the program itself. Only segments the loader
// mapped without write access are let go: their pages still equal the file.
int release_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto& out = *static_cast<Release*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        // Inward to whole pages: a page shared with a writable segment stays.
        const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + out.page - 1) & ~(out.page - 1);
        const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(out.page - 1);
        if (end <= begin) continue;
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) out.bytes += end - begin;
    }
    return 1;  // the program only
}

}  // namespace

std::size_t release() noexcept {
    try {
        if (traced()) return 0;
    } catch (...) {
        return 0;
    }
    Release out;
    out.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    ::dl_iterate_phdr(release_segments, &out);
    return out.bytes;
}

}  // namespace velmora::program_pages
