// The system call filter of the assistant's sandboxes, written once as a
// table of the calls it looks at: the filter is made from it, and the tests
// try each of its rows against the kernel. Every call of another system call
// table than the native one (i386 through `int 0x80`, x32) kills the process.
#pragma once

#include <linux/btrfs.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <string_view>
#include <vector>

namespace velmora::sandbox_filter {

// A call the filter refuses with EPERM: whatever its arguments, or, with a
// `family`, only when its first argument is that family and its second (the
// socket type, without SOCK_NONBLOCK and SOCK_CLOEXEC) is none of `allowed`.
struct Rule {
    std::string_view call;
    long nr;
    int family = -1;                // -1: any arguments
    std::array<int, 2> allowed{};   // the types allowed for `family`; 0 ends the list
    bool unix_rule = false;         // left out of a sandbox that keeps Unix sockets
    // With requests, only the ioctls of these requests (its second argument) are refused.
    std::array<unsigned, 4> requests{};
};

// Unix-domain sockets are the way to the services the user runs (a session
// bus, tmux, an agent) and to hand a descriptor to a process outside; a pair
// of connected stream or seqpacket sockets stays for local IPC, any other
// pair does not (a datagram pair, SOCK_RAW making one too, can send to any
// named datagram socket). io_uring would make calls past the filter. A
// snapshot or a new subvolume would copy the data directory where no cover is.
// The kernel's keyrings belong to no namespace: the session keyring the
// program was started in (a login's, holding the user's tickets and
// passphrases) would be a command's, and a key its user may read is read by id.
inline constexpr std::array<Rule, 9> kRules{{
    {"keyctl", __NR_keyctl},
    {"add_key", __NR_add_key},
    {"request_key", __NR_request_key},
    {"io_uring_setup", __NR_io_uring_setup},
    {"io_uring_enter", __NR_io_uring_enter},
    {"io_uring_register", __NR_io_uring_register},
    {"socket", __NR_socket, AF_UNIX, {}, true},
    {"socketpair", __NR_socketpair, AF_UNIX, {SOCK_STREAM, SOCK_SEQPACKET}, true},
    {"ioctl", __NR_ioctl, -1, {}, false,
     {BTRFS_IOC_SNAP_CREATE, BTRFS_IOC_SNAP_CREATE_V2, BTRFS_IOC_SUBVOL_CREATE, BTRFS_IOC_SUBVOL_CREATE_V2}},
}};

// The filter's program; without `unix_rule` the rows marked so are left out.
std::vector<sock_filter> program(bool unix_rule);

}  // namespace velmora::sandbox_filter
