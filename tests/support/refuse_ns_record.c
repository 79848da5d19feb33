/* Preloaded into the program by a test: opening a process's user namespace
 * (/proc/N/ns/user) fails as it does when the program is out of descriptors,
 * every other open goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

/* Defines open and open64 in the preloaded object, where each call has its path tested first and
   then either fails with EMFILE or goes on to the next definition of the same name. */
static int refused(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    /* The two fixed parts take 6 + 8 = 14 characters, so "/proc/7/ns/user" with 15 matches.
       Testing the length first keeps path + n - 8 inside the string, and a null path, with n = 0,
       is passed on. */
    return n > 14 && strncmp(path, "/proc/", 6) == 0 && strcmp(path + n - 8, "/ns/user") == 0;
}

static int pass(const char* name, const char* path, int flags, mode_t mode) {
    /* RTLD_NEXT skips this object; a plain lookup could find the wrapper itself and recurse
       without end. */
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

#define VELMORA_REFUSING_OPEN(name)                                   \
    int name(const char* path, int flags, ...) {                      \
        mode_t mode = 0;                                              \
        if (flags & (O_CREAT | O_TMPFILE)) {                          \
            va_list ap;                                               \
            va_start(ap, flags);                                      \
            mode = va_arg(ap, mode_t);                                \
            va_end(ap);                                               \
        }                                                             \
        if (refused(path)) {                                          \
            errno = EMFILE;                                           \
            return -1;                                                \
        }                                                             \
        return pass(#name, path, flags, mode);                        \
    }

VELMORA_REFUSING_OPEN(open)
VELMORA_REFUSING_OPEN(open64)
