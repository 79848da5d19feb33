/* Preloaded into the program by a test: in the kernel's socket-diagnostics
 * answers, a TCP socket whose own port lies in a range set by
 * VELMORA_TEST_FORCE_INODE ("LOW-HIGH:FILE") carries the inode number written
 * in FILE, as it would if the kernel had given it that number again. Every
 * other answer, and every other read, goes through as it came. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static void rewrite(int fd, void* buf, ssize_t n) {
    const char* set = getenv("VELMORA_TEST_FORCE_INODE");
    if (!set || n < (ssize_t)NLMSG_LENGTH(sizeof(struct inet_diag_msg))) return;
    const struct nlmsghdr* first = (const struct nlmsghdr*)buf;
    if (first->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    int domain = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) return;
    unsigned low = 0, high = 0;
    char path[512];
    if (sscanf(set, "%u-%u:%511s", &low, &high, path) != 3) return;
    FILE* f = fopen(path, "r");
    if (!f) return;
    unsigned long inode = 0;
    const int read = fscanf(f, "%lu", &inode);
    fclose(f);
    if (read != 1 || inode == 0) return;
    int len = (int)n;
    for (struct nlmsghdr* h = (struct nlmsghdr*)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) continue;
        struct inet_diag_msg* m = (struct inet_diag_msg*)NLMSG_DATA(h);
        const unsigned port = ntohs(m->id.idiag_sport);
        if (port >= low && port <= high) m->idiag_inode = (unsigned)inode;
    }
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    ssize_t (*real)(int, void*, size_t, int) = (ssize_t(*)(int, void*, size_t, int))dlsym(RTLD_NEXT, "recv");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t n = real(fd, buf, len, flags);
    if (n > 0) rewrite(fd, buf, n);
    return n;
}

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags, struct timespec* timeout) {
    int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*) =
        (int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*))dlsym(RTLD_NEXT, "recvmmsg");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int got = real(fd, msgs, vlen, flags, timeout);
    for (int i = 0; i < got; ++i) {
        if (msgs[i].msg_hdr.msg_iovlen == 1) rewrite(fd, msgs[i].msg_hdr.msg_iov[0].iov_base, msgs[i].msg_len);
    }
    return got;
}
