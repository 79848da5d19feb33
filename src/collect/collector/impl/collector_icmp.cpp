/*
 * Pings a device over an ICMP socket and reports the mean round trip of the answered echoes.
 * `collection` gets the host through `CollectorTcp`, turns it into an address and lets
 * `ping_avg_millis` send the echoes strictly one after another through a single `EchoClient`.
 * Whether that client holds a datagram or a raw socket decides who fills in the checksum, whether
 * the identifier is compared and whether an IPv4 header precedes the received data. One reply is
 * enough for success; with none, the last failure becomes the text of the failed sample.
 */
#include "collect/collector/impl/collector_icmp.hpp"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "base/dao/dao_device.hpp"
#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/collector/impl/collector_tcp.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace velmora {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// RFC 792 / RFC 4443 type numbers.
constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0, kUnreachable4 = 3;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129, kUnreachable6 = 1;
// With the 8-byte ICMP header a request is 64 bytes long.
constexpr std::size_t kPayload = 56;

// Network byte order: the bytes 0x12 0x34 give 0x1234.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One's-complement sum of big-endian 16-bit words, with carries folded back in. A sum of 0x10001
// folds to 0x0002 and returns 0xfffd. The checksum field itself must be zero while this runs.
std::uint16_t checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += get16(data + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (len % 2) sum += static_cast<std::uint32_t>(data[len - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

enum class Status { Reply, Timeout, Unreachable, Other };

// The results are string literals, so the returned view stays valid. The empty text for `Reply` is
// not shown to users, since the caller asks only about failures.
std::string_view status_text(Status s) {
    switch (s) {
        case Status::Reply: return "";
        case Status::Timeout: return "Timed out";
        case Status::Unreachable: return "Destination unreachable";
        default: return "Unknown error";
    }
}

// One ICMP socket of one run: the unprivileged datagram kind when the kernel
// allows it (`ping_group_range`), else a raw socket.
class EchoClient {
public:
    // A factory rather than a public constructor, because the executor has to be awaited and
    // opening the socket can fail.
    static asio::awaitable<std::unique_ptr<EchoClient>> make(asio::ip::address target) {
        auto ex = co_await asio::this_coro::executor;
        const bool v6 = target.is_v6();
        const int family = v6 ? AF_INET6 : AF_INET;
        const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};  // two enums of the C headers
        bool raw = false;
        int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
        // Only a refusal of the datagram kind leads to the raw attempt. If that fails too, its
        // errno is the one reported below.
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
            fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
            raw = true;
        }
        if (fd < 0) throw Error(std::strerror(errno));
        int hops = CollectorIcmp::kHopLimit;
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
        } else {
            ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
        }
        // The constructor is private, out of reach of `make_unique`. The client's descriptor takes
        // over `fd` and closes it on destruction.
        co_return std::unique_ptr<EchoClient>(new EchoClient(ex, fd, raw, target));
    }

    // One echo: its status and round trip; Error for an I/O failure.
    asio::awaitable<std::pair<Status, Clock::duration>> ping(Clock::duration wait) {
        using namespace velmora::race_ops;
        // A fresh number for each echo, starting at 1, so a late reply to echo 1 cannot be taken
        // for the answer to echo 2.
        const std::uint16_t seq = ++seq_;
        unsigned char packet[8 + kPayload] = {};
        packet[0] = v6_ ? kEchoRequest6 : kEchoRequest4;
        packet[4] = static_cast<unsigned char>(id_ >> 8);
        packet[5] = static_cast<unsigned char>(id_);
        packet[6] = static_cast<unsigned char>(seq >> 8);
        packet[7] = static_cast<unsigned char>(seq);
        for (std::size_t i = 0; i < kPayload; ++i) packet[8 + i] = static_cast<unsigned char>(i);
        // The kernel sums ICMPv6 and datagram-socket packets itself.
        if (!v6_ && raw_) {
            // Bytes 2 and 3 are still zero here, as the sum requires; it must also come after the
            // identifier, sequence and payload are in place.
            auto sum = checksum(packet, sizeof packet);
            packet[2] = static_cast<unsigned char>(sum >> 8);
            packet[3] = static_cast<unsigned char>(sum);
        }
        sockaddr_storage to{};
        socklen_t to_len = 0;
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            auto bytes = target_.to_v6().to_bytes();
            std::memcpy(&a->sin6_addr, bytes.data(), 16);
            // A link-local IPv6 address is ambiguous without the interface it belongs to.
            a->sin6_scope_id = target_.to_v6().scope_id();
            to_len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            auto bytes = target_.to_v4().to_bytes();
            std::memcpy(&a->sin_addr, bytes.data(), 4);
            to_len = sizeof *a;
        }
        // Taken before the send, so a very fast reply cannot precede its own start time.
        const auto sent = Clock::now();
        if (::sendto(desc_.native_handle(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
            throw Error(std::strerror(errno));
        }
        // A datagram socket's identifier is its local port, set by the kernel.
        std::uint16_t id = id_;
        if (!raw_) {
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            ::getsockname(desc_.native_handle(), reinterpret_cast<sockaddr*>(&local), &len);
            id = v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        }
        const auto deadline = sent + wait;
        asio::steady_timer timer(desc_.get_executor());
        for (;;) {
            unsigned char buf[2048];
            // Reads everything already queued before waiting again, since one wake-up can stand
            // for several packets, some of them not ours.
            for (;;) {
                auto n = ::recv(desc_.native_handle(), buf, sizeof buf, 0);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR) continue;
                    // A datagram socket reports an ICMP error as the socket's error.
                    if (errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED) {
                        co_return std::pair{Status::Unreachable, Clock::now() - sent};
                    }
                    throw Error(std::strerror(errno));
                }
                if (auto status = match(buf, static_cast<std::size_t>(n), id, seq)) {
                    co_return std::pair{*status, Clock::now() - sent};
                }
            }
            // Checked after the queue is drained, so a reply that is already there still counts at
            // the deadline.
            if (Clock::now() >= deadline) co_return std::pair{Status::Timeout, wait};
            // An absolute time: unrelated packets wake the loop but do not extend the wait.
            timer.expires_at(deadline);
            boost::system::error_code ec, tec;
            co_await (desc_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec)) ||
                      timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
            // When the timer wins, the socket wait ends as aborted. That is no failure; the next
            // round reports the timeout.
            if (ec && ec != asio::error::operation_aborted) throw Error(ec.message());
        }
    }

private:
    EchoClient(asio::any_io_executor ex, int fd, bool raw, asio::ip::address target)
        : desc_(ex, fd), raw_(raw), v6_(target.is_v6()), target_(target) {
        // A raw socket sees the ICMP traffic of other pings on the host too, so a random
        // identifier tells runs apart.
        std::random_device rd;
        id_ = static_cast<std::uint16_t>(rd());
    }

    // The status of a packet that answers (id, seq); none for anything else,
    // a raw socket's copy of its own request on loopback included.
    std::optional<Status> match(const unsigned char* p, std::size_t n, std::uint16_t id, std::uint16_t seq) const {
        // Only a raw IPv4 socket delivers the IP header in front of the ICMP message. Its length
        // is the low four bits of the first byte in 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and
        // options make it longer.
        if (raw_ && !v6_) {
            if (n < 20) return std::nullopt;
            std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
            if (n < ihl) return std::nullopt;
            p += ihl;
            n -= ihl;
        }
        // Guards the reads of the identifier and sequence at bytes 4 to 7.
        if (n < 8) return std::nullopt;
        const std::uint8_t type = p[0];
        const std::uint8_t reply = v6_ ? kEchoReply6 : kEchoReply4;
        const std::uint8_t request = v6_ ? kEchoRequest6 : kEchoRequest4;
        if (type == reply) {
            // On a datagram socket the kernel has already picked out the replies to this socket,
            // so only the sequence is compared.
            if (get16(p + 4) != id && raw_) return std::nullopt;
            if (get16(p + 6) != seq) return std::nullopt;
            return Status::Reply;
        }
        if (type == request) return std::nullopt;
        // An error message quotes the request: its header, then 8 bytes of ICMP.
        std::size_t quoted = 8;
        if (v6_) {
            quoted += 40;
        } else {
            if (n < quoted + 20) return std::nullopt;
            // With a plain 20-byte header the quoted request starts at 8 + 20 = 28, its identifier
            // at 32 and its sequence at 34. For IPv6 it starts at 8 + 40 = 48.
            quoted += static_cast<std::size_t>(p[quoted] & 0x0f) * 4;
        }
        // The length test has to come first, as it keeps the reads at `quoted` and beyond inside
        // the packet.
        if (n < quoted + 8 || p[quoted] != request) return std::nullopt;
        if ((raw_ && get16(p + quoted + 4) != id) || get16(p + quoted + 6) != seq) return std::nullopt;
        // Other errors that quote this request, such as time exceeded, also end the echo, but as
        // `Other`.
        return type == (v6_ ? kUnreachable6 : kUnreachable4) ? Status::Unreachable : Status::Other;
    }

    asio::posix::stream_descriptor desc_;
    bool raw_;
    bool v6_;
    asio::ip::address target_;
    std::uint16_t id_ = 0;
    std::uint16_t seq_ = 0;
};

}  // namespace

asio::awaitable<void> CollectorIcmp::start() {
    agent_->register_collector(std::make_shared<CollectorIcmp>(*this));
    co_return;
}

IndicatorArgTemplate CollectorIcmp::get_arg_template() const {
    return {"icmp-count", 2, "job.indicator.arg.icmp.count", 3};
}

// Examples: " +7 " gives 7, "0" is raised to 1 and "50" is cut to 10, while "-3", "4x" and "70000"
// (too big for 16 bits) give 4.
std::uint16_t CollectorIcmp::echo_count(const std::optional<std::string>& text) {
    constexpr std::uint16_t kDefault = 4;
    if (!text) return kDefault;
    std::string_view t = *text;
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return kDefault;
    t = t.substr(b, t.find_last_not_of(ws) - b + 1);
    // `from_chars` accepts no plus sign. A lone "+" leaves an empty text, which must be caught
    // before `front` is called again.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() < '0' || t.front() > '9') return kDefault;
    std::uint16_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size()) return kDefault;
    return std::clamp<std::uint16_t>(n, 1, 10);
}

Collector::Task<asio::ip::address> CollectorIcmp::resolve_addr(std::string host) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    // A literal needs no name lookup. The "0" passed to the resolver below is a mere filler,
    // because only the address of the result is used.
    if (!ec) co_return literal;
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto found = co_await resolver.async_resolve(host, "0", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Error(ec.message());
    if (found.empty()) throw Error(fmt::format("resolve host failed: {}", host));
    co_return found.begin()->endpoint().address();
}

Collector::Task<double> CollectorIcmp::ping_avg_millis(asio::ip::address target, std::uint16_t count,
                                                       Clock::duration wait) {
    auto client = co_await EchoClient::make(target);
    std::uint16_t ok = 0;
    Clock::duration sum{};
    std::string last_failure = "no reply";
    for (std::uint16_t i = 0; i < count; ++i) {
        std::optional<std::pair<Status, Clock::duration>> outcome;
        // A failed send or receive costs one echo, not the series. With 10 echoes and a wait of 2
        // seconds, a silent device takes about 20 seconds.
        try {
            outcome = co_await client->ping(wait);
        } catch (const std::exception& e) {
            last_failure = e.what();
            continue;
        }
        if (outcome->first == Status::Reply) {
            ++ok;
            sum += outcome->second;
        } else {
            last_failure = status_text(outcome->first);
        }
    }
    // Also keeps the division below from dividing by zero. Lost echoes do not weigh on the mean:
    // replies of 10, 12 and 14 ms with a fourth lost give 36 / 3 = 12.
    if (ok == 0) throw Error(last_failure);
    co_return std::chrono::duration<double>(sum).count() * 1000.0 / ok;
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorIcmp::collection(const CollectContext& ctx) const {
    // Outside the `try`, so a failure to find the host is thrown to the caller and does not become
    // a sample. The temporary collector lives until the awaited call has finished.
    auto host = co_await CollectorTcp(devices_, agent_).resolve_host(ctx);
    auto arg = ctx.arg();
    const auto count = echo_count(arg ? std::optional<std::string>(arg->value) : std::nullopt);
    JobIndicatorValue sample;
    try {
        // Resolver errors and socket errors both end in the "device unreachable" sample below.
        auto address = co_await resolve_addr(host);
        auto ms = co_await ping_avg_millis(address, count);
        sample = ctx.new_value(fmt::format("{:.2f}", ms), true, std::nullopt);
    } catch (const std::exception& e) {
        sample = ctx.new_value(std::nullopt, false, fmt::format("device unreachable: {}", e.what()));
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[collect] job_id={} host={} count={} success={} value={}", ctx.job_id(), host, count,
                      sample.success, sample.value ? fmt::format("Some(\"{}\")", *sample.value) : "None");
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorIcmp, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorIcmp>(app.require<DeviceDao>(), app.require<AgentCollector>());
});

}  // namespace velmora
