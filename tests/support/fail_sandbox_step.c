/* Preloaded into the program by a test: one step of the sandbox's set-up
 * fails as VELMORA_TEST_FAIL says.
 *   "clone3 <errno> <times>": the first <times> clone3 calls that make a user
 *   namespace fail with <errno>, as the kernel's would;
 *   "bridge <errno>": the program cannot take the tool bridge's listener
 *   from a sandbox's first process (pidfd_getfd), as when out of descriptors.
 * Everything else goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int wanted(const char* step, int* err, int* times) {
    const char* spec = getenv("VELMORA_TEST_FAIL");
    char name[16] = "";
    *times = 0;
    if (!spec || sscanf(spec, "%15s %d %d", name, err, times) < 2) return 0;
    return strcmp(name, step) == 0;
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    static atomic_int failed;
    int err = 0, times = 0;
    if (number == SYS_clone3 && wanted("clone3", &err, &times)) {
        const struct clone_args* args = (const struct clone_args*)a[0];
        if ((args->flags & CLONE_NEWUSER) && atomic_fetch_add(&failed, 1) < times) {
            errno = err;
            return -1;
        }
    }
    if (number == SYS_pidfd_getfd && wanted("bridge", &err, &times)) {
        errno = err;
        return -1;
    }
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
