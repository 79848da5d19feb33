// Who is at the other end of an accepted loopback connection: the owner of the
// peer's socket as the kernel's socket tables know it.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <span>
#include <vector>

namespace velmora::http {

// The uid owning the socket whose own address is `peer` and whose remote
// address is `local` (the two ends of the accepted socket), from the kernel's
// socket diagnostics, or from /proc/net/tcp{,6} where those are not available.
// Nothing when the tables hold no such socket, or only its closed remains
// (which keep no owner).
std::optional<uid_t> peer_owner(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer);

// One accepted connection: its own end and its peer's.
struct PeerEnds {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint peer;
};

// The owners of several connections, in their order, each as `peer_owner`
// gives it, with one request to the kernel for all of them.
std::vector<std::optional<uid_t>> peer_owners(const std::vector<PeerEnds>& connections);

// The peer's socket itself: its owner and its inode.
struct PeerSocket {
    uid_t uid = 0;
    unsigned long inode = 0;
};
// The same as `peer_owners`, with each socket's inode, into `out` (as long as `connections`).
void peer_sockets(std::span<const PeerEnds> connections, std::span<std::optional<PeerSocket>> out);

// The same read from /proc/net/tcp{,6} alone.
std::optional<uid_t> peer_owner_from_proc(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer);

}  // namespace velmora::http
