// How many pages of a range are mapped in this process before and right
// after a call that lets go of them. A library of its own: no code of the
// test program runs between the call and the count, since each touch of the
// program's code maps its pages again, a whole large folio of them on a
// kernel whose page cache holds such.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

// Read through syscall(): a sanitizer's runtime, linked into the test
// program's code, intercepts pread() and would map its pages back.
static size_t present(int pagemap, uint64_t* entries, uintptr_t first, size_t pages) {
    const size_t bytes = pages * sizeof *entries;
    const off_t at = (off_t)(first / (uintptr_t)sysconf(_SC_PAGESIZE) * sizeof *entries);
    if (syscall(SYS_pread64, pagemap, entries, bytes, at) != (long)bytes) return (size_t)-1;
    size_t n = 0;
    for (size_t i = 0; i < pages; ++i) n += (size_t)(entries[i] >> 63);
    return n;
}

// The whole pages inside [begin, end) present before and after
// `release(begin, end)` in `counts`, its answer in `released`. -1 when the
// page map cannot be read.
int velmora_present_around(size_t (*release)(uintptr_t, uintptr_t), uintptr_t begin, uintptr_t end,
                           size_t counts[2], size_t* released) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t first = (begin + page - 1) & ~(page - 1), last = end & ~(page - 1);
    const size_t pages = last > first ? (size_t)((last - first) / page) : 0;
    uint64_t* entries = malloc((pages + 1) * sizeof *entries);
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    int rc = -1;
    if (entries && pagemap >= 0) {
        counts[0] = present(pagemap, entries, first, pages);
        *released = release(begin, end);
        counts[1] = present(pagemap, entries, first, pages);
        rc = counts[0] == (size_t)-1 || counts[1] == (size_t)-1 ? -1 : 0;
    }
    if (pagemap >= 0) close(pagemap);
    free(entries);
    return rc;
}
