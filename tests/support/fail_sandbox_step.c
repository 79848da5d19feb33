/* Preloaded into the program by a test: one step of the sandbox's set-up
 * fails as VELMORA_TEST_FAIL says.
 *   "clone3 <errno> <times>": the first <times> clone3 calls that make a user
 *   namespace fail with <errno>, as the kernel's would;
 *   "proc <errno>": the sandbox's first process (pid 1 of its namespace)
 *   cannot open its /proc;
 *   "nsuser <errno>": the program cannot open a process's user namespace
 *   (/proc/N/ns/user), as when out of descriptors, and so not record it.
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
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static int own_proc(const char* path, int flags) {
    return path && strcmp(path, "/proc") == 0 && (flags & O_DIRECTORY) && getpid() == 1;
}

static int ns_user(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    return n > 14 && strncmp(path, "/proc/", 6) == 0 && strcmp(path + n - 8, "/ns/user") == 0;
}

static int pass(const char* name, const char* path, int flags, mode_t mode) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

#define VELMORA_FAILING_OPEN(name)                                           \
    int name(const char* path, int flags, ...) {                             \
        mode_t mode = 0;                                                     \
        if (flags & (O_CREAT | O_TMPFILE)) {                                 \
            va_list ap;                                                      \
            va_start(ap, flags);                                             \
            mode = va_arg(ap, mode_t);                                       \
            va_end(ap);                                                      \
        }                                                                    \
        int err = 0, times = 0;                                              \
        if ((own_proc(path, flags) && wanted("proc", &err, &times)) ||       \
            (ns_user(path) && wanted("nsuser", &err, &times))) {             \
            errno = err;                                                     \
            return -1;                                                       \
        }                                                                    \
        return pass(#name, path, flags, mode);                               \
    }

VELMORA_FAILING_OPEN(open)
VELMORA_FAILING_OPEN(open64)
