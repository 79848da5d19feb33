#include "collect/collector/impl/collector_tcp.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/dao/dao_device.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> CollectorTcp::start() {
    agent_->register_collector(std::make_shared<CollectorTcp>(*this));
    co_return;
}

IndicatorArgTemplate CollectorTcp::get_arg_template() const {
    return {"tcp-port", 2, "job.indicator.arg.tcp.port", 6};
}

Collector::Task<std::string> CollectorTcp::resolve_host(const CollectContext& ctx) const {
    // Rows held in memory are read in place: a look-up coroutine per probe
    // costs more than the look-up.
    std::optional<Shared<entity::device::Model>> found;
    if (devices_->cache_all()) found = devices_->cache_map().get(ctx.device_id());
    else found = co_await devices_->find_by_id(ctx.device_id());
    if (!found) throw Error("device not found, it may have been deleted");
    auto host = found->read()->host;
    if (host.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        throw Error("device has no IP or hostname configured");
    }
    co_return host;
}

std::optional<std::uint16_t> CollectorTcp::parse_port(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::nullopt;
    text = text.substr(b, text.find_last_not_of(ws) - b + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || p != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

namespace {
// What the time-out closes. Whoever moves `state` off Pending first owns the
// socket: the deadline list closes it, or the probe finishes with it.
struct Probe {
    enum State { Pending, Finished, TimedOut };
    explicit Probe(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    std::optional<tcp::resolver> resolver;
    std::atomic<int> state{Pending};
    bool claim(State to) {
        int expected = Pending;
        return state.compare_exchange_strong(expected, to);
    }
};

// The time-outs of every probe in flight, behind one timer. Entries are kept
// in time order and a probe that ends leaves its entry behind (it only holds
// a weak handle): a probe costs one short lock and no list node of its own.
// The timer wakes at most every kSlack, so a time-out fires up to that late.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSlack = std::chrono::milliseconds(50);

    static Deadlines& instance() {
        static auto* list = new Deadlines;  // lives until the process ends
        return *list;
    }

    void add(Clock::time_point at, const std::shared_ptr<Probe>& probe) {
        std::lock_guard lock(mutex_);
        // Nearly always at the end: probes take the same limit.
        auto it = entries_.end();
        while (it != entries_.begin() && std::prev(it)->at > at) --it;
        entries_.insert(it, Entry{at, probe});
        if (!armed_ || at < armed_for_) arm(at);
    }

private:
    struct Entry {
        Clock::time_point at;
        std::weak_ptr<Probe> probe;
    };

    Deadlines() : timer_(runtime::io()) {}

    // Called with the lock held.
    void arm(Clock::time_point at) {
        armed_ = true;
        armed_for_ = at;
        timer_.expires_at(at);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) fire();
        });
    }

    void fire() {
        std::vector<std::shared_ptr<Probe>> expired;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            const auto now = Clock::now();
            while (!entries_.empty() && entries_.front().at <= now) {
                if (auto probe = entries_.front().probe.lock()) expired.push_back(std::move(probe));
                entries_.pop_front();
            }
            if (!entries_.empty()) arm(std::max(entries_.front().at, now + kSlack));
        }
        for (auto& probe : expired) {
            if (!probe->claim(Probe::TimedOut)) continue;
            // On the probe's own executor, in turn with its assign, waits and
            // closes: from the timer's thread the close could meet them.
            asio::post(probe->socket.get_executor(), [probe] {
                boost::system::error_code ignored;
                if (probe->resolver) probe->resolver->cancel();
                probe->socket.close(ignored);
            });
        }
    }

    std::mutex mutex_;
    std::deque<Entry> entries_;
    asio::steady_timer timer_;
    bool armed_ = false;
    Clock::time_point armed_for_;
};
}  // namespace

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// A connect begun on a new non-blocking socket. Near peers (loopback, the
// local network) often finish the handshake before connect returns: a check
// that does not wait then settles it on this thread, with no reactor
// registration and no hand-off to another worker.
struct Attempt {
    int fd = -1;
    bool settled = false;
    boost::system::error_code ec;
};

// What a socket whose connect has ended reports: none when it is connected.
boost::system::error_code connect_outcome(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno_code(errno);
    return error == 0 ? boost::system::error_code{} : errno_code(error);
}

Attempt begin_connect(const tcp::endpoint& target) {
    Attempt a;
    if (own_listener::reaches(target)) {
        a.settled = true;
        a.ec = own_listener::refused();
        return a;
    }
    a.fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (a.fd < 0) {
        a.settled = true;
        a.ec = errno_code(errno);
        return a;
    }
    if (::connect(a.fd, target.data(), static_cast<socklen_t>(target.size())) == 0) {
        a.settled = true;
        return a;
    }
    if (errno != EINPROGRESS) {
        a.settled = true;
        a.ec = errno_code(errno);
        return a;
    }
    pollfd p{a.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return a;
    a.settled = true;
    // Writable and nothing else: connected, no error to read.
    if (p.revents != POLLOUT) a.ec = connect_outcome(a.fd);
    return a;
}

// Waits for a connect still in progress, under the probe's time-out; the
// probe's socket takes over the descriptor.
asio::awaitable<boost::system::error_code> finish_connect(Probe& probe, const tcp::endpoint& target, int fd) {
    boost::system::error_code ec;
    probe.socket.assign(target.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return ec;
    }
    // Timed out before the socket was the probe's: nothing closed it.
    if (probe.state.load() != Probe::Pending) co_return asio::error::operation_aborted;
    co_await probe.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ec = connect_outcome(probe.socket.native_handle());
    co_return ec;
}

}  // namespace

Collector::Task<double> CollectorTcp::connect_millis(std::string host, std::uint16_t port,
                                                     std::chrono::seconds limit) {
    auto ex = co_await asio::this_coro::executor;
    const auto began = std::chrono::steady_clock::now();
    auto millis = [&began] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * 1000.0;
    };
    // The probe and its time-out are made only once something has to wait.
    // Not make_shared: the deadline list keeps a weak handle up to the whole
    // limit after the probe ends, and that would hold the probe's memory too.
    std::shared_ptr<Probe> probe;
    auto watch = [&] {
        probe.reset(new Probe(ex));
        Deadlines::instance().add(began + limit, probe);
    };
    boost::system::error_code ec;
    // An address needs no name look-up (which would cost a thread hop).
    boost::system::error_code not_address;
    auto address = asio::ip::make_address(host, not_address);
    if (!not_address) {
        const tcp::endpoint target{address, port};
        auto attempt = begin_connect(target);
        if (attempt.settled) {
            if (attempt.fd >= 0) ::close(attempt.fd);
            if (attempt.ec) throw Error(attempt.ec.message());
            co_return millis();
        }
        watch();
        ec = co_await finish_connect(*probe, target, attempt.fd);
    } else {
        watch();
        probe->resolver.emplace(ex);
        auto endpoints = co_await probe->resolver->async_resolve(host, std::to_string(port),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && endpoints.empty()) ec = asio::error::not_found;
        // Each address in turn, stopping at the time-out.
        for (auto it = endpoints.begin(); !ec && it != endpoints.end(); ++it) {
            if (probe->state.load() != Probe::Pending) break;
            boost::system::error_code ignored;
            probe->socket.close(ignored);
            const tcp::endpoint target = it->endpoint();
            auto attempt = begin_connect(target);
            if (attempt.settled) {
                ec = attempt.ec;
                if (attempt.fd >= 0) ::close(attempt.fd);
            } else {
                ec = co_await finish_connect(*probe, target, attempt.fd);
            }
            if (!ec || ec == asio::error::operation_aborted || std::next(it) == endpoints.end()) break;
            ec.clear();
        }
    }
    if (!probe->claim(Probe::Finished)) throw Error(fmt::format("connection timed out ({}s)", limit.count()));
    if (ec) throw Error(ec.message());
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    co_return millis();
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorTcp::collection(const CollectContext& ctx) const {
    auto host = co_await resolve_host(ctx);
    auto arg = ctx.shared_arg();
    auto port = arg ? parse_port(arg->value) : std::nullopt;
    if (!port) throw Error(std::string(kPortError));

    JobIndicatorValue sample;
    try {
        auto ms = co_await connect_millis(host, *port, kConnectLimit);
        sample = ctx.new_value(fmt::format("{:.2f}", ms), true, std::nullopt);
    } catch (const std::exception& e) {
        sample = ctx.new_value(std::nullopt, false, fmt::format("TCP port unreachable: {}", e.what()));
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[collect] job_id={} host={} port={} success={} value={}", ctx.job_id(), host, *port,
                      sample.success, sample.value ? fmt::format("Some(\"{}\")", *sample.value) : "None");
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorTcp, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorTcp>(app.require<DeviceDao>(), app.require<AgentCollector>());
});

}  // namespace velmora
