#include "core/program_pages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

// The markers the start-up order list names around the code only start-up
// runs. Their bodies differ, so that the link never folds them into one.
extern "C" __attribute__((noinline, used)) int velmora_startup_only_begin() { return 1; }
extern "C" __attribute__((noinline, used)) int velmora_startup_only_end() { return 2; }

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

struct Range {
    std::uintptr_t begin = 0, end = 0;
    bool inside = false;
};

// The first object listed is the program itself.
int inside_read_only_segment(dl_phdr_info* info, std::size_t, void* data) {
    auto& range = *static_cast<Range*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        const std::uintptr_t first = info->dlpi_addr + ph.p_vaddr;
        if (range.begin >= first && range.end <= first + ph.p_memsz) range.inside = true;
    }
    return 1;
}

}  // namespace

// Under AddressSanitizer the frame's epilogue would call the runtime, linked
// into the program's code, straight back into pages just let go.
__attribute__((no_sanitize_address)) std::size_t release_code(std::uintptr_t begin, std::uintptr_t end) noexcept {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    Range range{(begin + page - 1) & ~(page - 1), end & ~(page - 1)};
    if (range.end <= range.begin) return 0;
    ::dl_iterate_phdr(inside_read_only_segment, &range);
    if (!range.inside) return 0;
    try {
        if (traced()) return 0;
    } catch (...) {
        return 0;
    }
    if (::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) != 0) return 0;
    return range.end - range.begin;
}

std::size_t release_startup_code() noexcept {
    return release_code(reinterpret_cast<std::uintptr_t>(&velmora_startup_only_begin),
                        reinterpret_cast<std::uintptr_t>(&velmora_startup_only_end));
}

}  // namespace velmora::program_pages
