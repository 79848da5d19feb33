#include "app/http/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <string>

#include "base/runtime.hpp"

namespace velmora::http {
namespace {

using tcp = boost::asio::ip::tcp;

// One connection as the kernel's tables key it: addresses as they lie in
// memory (network order), ports as numbers.
struct Ends {
    int family = AF_INET;
    std::array<std::uint32_t, 4> peer_addr{};
    std::array<std::uint32_t, 4> local_addr{};
    std::uint16_t peer_port = 0;
    std::uint16_t local_port = 0;
};

void put_address(const boost::asio::ip::address& a, std::array<std::uint32_t, 4>& out) {
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        auto bytes = a.to_v6().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
}

Ends ends_of(const tcp::endpoint& local, const tcp::endpoint& peer) {
    auto local_addr = local.address();
    auto peer_addr = peer.address();
    // A dual-stack listener sees an IPv4 client under a mapped address; the
    // client's socket itself is an IPv4 one.
    if (local_addr.is_v6() && peer_addr.is_v6() && local_addr.to_v6().is_v4_mapped() &&
        peer_addr.to_v6().is_v4_mapped()) {
        local_addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local_addr.to_v6());
        peer_addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer_addr.to_v6());
    }
    Ends e;
    e.family = peer_addr.is_v4() ? AF_INET : AF_INET6;
    put_address(peer_addr, e.peer_addr);
    put_address(local_addr, e.local_addr);
    e.peer_port = peer.port();
    e.local_port = local.port();
    return e;
}

enum class Outcome { owner, absent, unknown };
struct Lookup {
    Outcome outcome = Outcome::unknown;
    uid_t uid = 0;
    unsigned long inode = 0;
};

// A socket whose owner has closed it has no inode left; its remains (time-wait
// ones above all) report uid 0, which is no owner at all.
Lookup owned_by(uid_t uid, unsigned long inode) {
    if (inode == 0) return {Outcome::absent};
    return {Outcome::owner, uid, inode};
}

// A socket-diagnostics socket, opened on first use and again after a failure: a
// socket of its own for every connection would cost more than the lookup.
class DiagSocket {
public:
    ~DiagSocket() { reset(); }
    int get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The first of `count` fresh sequence numbers.
    std::uint32_t next_seq(std::size_t count) {
        auto first = seq_ + 1;
        seq_ += static_cast<std::uint32_t>(count);
        return first;
    }

private:
    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

// One socket per server worker, each under a lock of its own: with one shared
// socket every new connection waited on the others' lookups. All are opened at
// the first lookup, so the process's descriptors do not grow as further threads
// look up later.
class DiagSockets {
public:
    struct Slot {
        std::mutex mu;
        DiagSocket socket;
    };
    Slot& for_this_thread() {
        std::call_once(opened_, [this] {
            for (auto& slot : slots_) slot.socket.get();
        });
        thread_local const std::size_t at = next_.fetch_add(1) % slots_.size();
        return slots_[at];
    }

private:
    std::array<Slot, runtime::kWorkers> slots_;
    std::once_flag opened_;
    std::atomic<std::size_t> next_{0};
};

// Lookups sent to the kernel together: their answers must fit its queue for
// the socket at once.
constexpr std::size_t kLookupsPerRequest = 16;

// Up to kLookupsPerRequest connections looked up with one request to the kernel: its
// messages are answered in order, each on its own, before the send returns.
// A connection whose answer did not come stays `unknown` in `out`.
void from_diag(std::span<const Ends> all, std::span<Lookup> out) {
    static DiagSockets sockets;
    auto& slot = sockets.for_this_thread();
    std::lock_guard lock(slot.mu);
    auto& diag = slot.socket;
    int fd = diag.get();
    if (fd < 0) return;
    struct Failed {
        DiagSocket& diag;
        bool failed = true;
        ~Failed() {
            if (failed) diag.reset();
        }
    } failed{diag};

    struct Message {
        nlmsghdr head;
        inet_diag_req_v2 req;
    };
    std::array<Message, kLookupsPerRequest> msgs{};
    const std::uint32_t first_seq = diag.next_seq(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = all[i];
        auto& msg = msgs[i];
        msg.head.nlmsg_len = sizeof msg;
        msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.head.nlmsg_flags = NLM_F_REQUEST;
        msg.head.nlmsg_seq = first_seq + static_cast<std::uint32_t>(i);
        msg.req.sdiag_family = static_cast<std::uint8_t>(e.family);
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = ~0u;
        // An exact lookup: the socket whose own end is the peer's.
        msg.req.id.idiag_sport = htons(e.peer_port);
        msg.req.id.idiag_dport = htons(e.local_port);
        std::memcpy(msg.req.id.idiag_src, e.peer_addr.data(), sizeof msg.req.id.idiag_src);
        std::memcpy(msg.req.id.idiag_dst, e.local_addr.data(), sizeof msg.req.id.idiag_dst);
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    const auto bytes = static_cast<ssize_t>(all.size() * sizeof(Message));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, msgs.data(), static_cast<std::size_t>(bytes), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != bytes) {
        return;
    }
    // The kernel answers inside the send: nothing queued means no answer comes.
    // Each answer is a datagram of its own; several are taken per call.
    constexpr std::size_t kAnswers = kLookupsPerRequest;
    // An answer without attributes asked for takes a few hundred bytes.
    constexpr std::size_t kAnswerSize = 1024;
    alignas(nlmsghdr) char bufs[kAnswers][kAnswerSize];
    std::array<iovec, kAnswers> iov;
    std::array<mmsghdr, kAnswers> heads;
    std::size_t pending = all.size();
    std::size_t broken = 0;
    while (pending > 0) {
        const auto want = std::min(pending, kAnswers);
        for (std::size_t i = 0; i < want; ++i) {
            iov[i] = {bufs[i], kAnswerSize};
            heads[i] = {};
            heads[i].msg_hdr.msg_iov = &iov[i];
            heads[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd, heads.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int g = 0; g < got; ++g) {
            int len = static_cast<int>(heads[g].msg_len);
            for (auto* h = reinterpret_cast<nlmsghdr*>(bufs[g]); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                // An answer left over from an earlier lookup.
                const std::uint32_t at = h->nlmsg_seq - first_seq;
                if (at >= all.size() || out[at].outcome != Outcome::unknown) continue;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                        ++broken;
                        continue;
                    }
                    auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    if (err->error != -ENOENT) {
                        ++broken;
                        continue;
                    }
                    out[at] = {Outcome::absent};
                    --pending;
                } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                           h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                    out[at] = owned_by(m->idiag_uid, m->idiag_inode);
                    --pending;
                }
            }
        }
    }
    failed.failed = pending > 0 || broken > 0;
}

// One end as /proc/net/tcp{,6} prints it: each 32-bit word of the address as
// it lies in memory, in hexadecimal, then the port.
std::string proc_field(int family, const std::array<std::uint32_t, 4>& addr, std::uint16_t port) {
    std::string out;
    for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) out += fmt::format("{:08X}", addr[i]);
    return out + fmt::format(":{:04X}", port);
}

Lookup from_proc(const Ends& e) {
    std::ifstream in(e.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!in) return {};
    const auto own = proc_field(e.family, e.peer_addr, e.peer_port);
    const auto remote = proc_field(e.family, e.local_addr, e.local_port);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own_field, remote_field, state, queues, timer, retransmits, timeout;
        unsigned long uid = 0, inode = 0;
        fields >> slot >> own_field >> remote_field;
        if (own_field != own || remote_field != remote) continue;
        fields >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!fields) return {};
        return owned_by(static_cast<uid_t>(uid), inode);
    }
    return {Outcome::absent};
}

std::optional<PeerSocket> socket_of(const Lookup& found) {
    if (found.outcome != Outcome::owner) return std::nullopt;
    return PeerSocket{found.uid, found.inode};
}

std::optional<uid_t> owner_of(const std::optional<PeerSocket>& found) {
    if (!found) return std::nullopt;
    return found->uid;
}

}  // namespace

void peer_sockets(std::span<const PeerEnds> connections, std::span<std::optional<PeerSocket>> out) {
    for (std::size_t from = 0; from < connections.size(); from += kLookupsPerRequest) {
        const auto count = std::min(connections.size() - from, kLookupsPerRequest);
        std::array<Ends, kLookupsPerRequest> ends;
        std::array<Lookup, kLookupsPerRequest> found{};
        for (std::size_t i = 0; i < count; ++i) {
            ends[i] = ends_of(connections[from + i].local, connections[from + i].peer);
        }
        from_diag(std::span(ends).first(count), std::span(found).first(count));
        for (std::size_t i = 0; i < count; ++i) {
            if (found[i].outcome == Outcome::unknown) found[i] = from_proc(ends[i]);
            out[from + i] = socket_of(found[i]);
        }
    }
}

std::vector<std::optional<uid_t>> peer_owners(const std::vector<PeerEnds>& connections) {
    std::vector<std::optional<PeerSocket>> found(connections.size());
    peer_sockets(connections, found);
    std::vector<std::optional<uid_t>> out;
    out.reserve(connections.size());
    for (const auto& s : found) out.push_back(owner_of(s));
    return out;
}

std::optional<uid_t> peer_owner(const tcp::endpoint& local, const tcp::endpoint& peer) {
    return peer_owners({{local, peer}}).front();
}

std::optional<uid_t> peer_owner_from_proc(const tcp::endpoint& local, const tcp::endpoint& peer) {
    return owner_of(socket_of(from_proc(ends_of(local, peer))));
}

}  // namespace velmora::http
