/*
 * Sends SNMP requests over a connected UDP socket and matches replies by request id. The public
 * calls get and walk both end in request, which encodes the message, waits for the client's single
 * slot, then sends and listens until a reply arrives or the attempts run out. The slot keeps one
 * exchange at a time on the socket, so a reply is not taken by another caller's receive. Walk
 * repeats walk_step, feeding the last OID received back in as the next cursor.
 */
#include "protocol/snmp/client.hpp"

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/race.hpp"

namespace velmora::snmp {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// The UDP length field has 16 bits, so a datagram fits without being cut short.
constexpr std::size_t kReceiveBuffer = 65535;
constexpr std::int32_t kBulkRepetitions = 25;

// A lock with one permit: holding it is having the one slot of the channel.
// Concurrent: a shared client's callers run on any thread of the pool.
using LockChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Only releases: the slot must already have been taken by a completed async_send on the same
// channel. The destructor empties it again, which lets the next waiting sender through on return
// and on throw alike.
class LockGuard {
public:
    explicit LockGuard(LockChannel& ch) : ch_(ch) {}
    ~LockGuard() { ch_.try_receive([](error_code) {}); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    LockChannel& ch_;
};

// Gives the nanoseconds within the current second, so the result lies between 1 and 999,999,999
// and fits a signed 32-bit id. Zero, and a clock at or before the epoch, become 1.
std::int32_t clock_seed() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns <= 0) return 1;
    auto sub = static_cast<std::int32_t>(ns % 1'000'000'000);
    return sub == 0 ? 1 : sub;
}

}  // namespace

struct SnmpClient::Impl {
    Impl(asio::any_io_executor ex, SnmpClientConfig c) : config(std::move(c)), socket(ex), lock(ex, 1) {}

    SnmpClientConfig config;
    udp::socket socket;
    LockChannel lock;
    // Atomic because callers draw their id before they hold the lock.
    std::atomic<std::int32_t> next_request_id{1};
};

SnmpVersion SnmpVersion::from_number(std::int32_t n) {
    if (n == 1) return V1;
    if (n == 2) return V2c;
    throw SnmpError(SnmpErrorKind::Unsupported, fmt::format("unsupported SNMP version: {}", n));
}

SnmpClient::SnmpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
SnmpClient::~SnmpClient() = default;

const SnmpClientConfig& SnmpClient::config() const noexcept { return impl_->config; }

Task<std::shared_ptr<SnmpClient>> SnmpClient::connect(SnmpClientConfig config) {
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex, std::move(config));
    auto& sock = impl->socket;
    error_code ec;
    sock.open(udp::v4(), ec);
    // Port 0 lets the system choose a free local port.
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) throw SnmpError::network(ec);

    udp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(impl->config.host, std::to_string(impl->config.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SnmpError::network(ec);
    if (results.empty()) throw SnmpError(SnmpErrorKind::Network, "could not resolve to any address");
    ec = asio::error::host_not_found;
    for (const auto& entry : results) {
        ec.clear();
        // Connecting a UDP socket sends nothing; it fixes the destination and filters out
        // datagrams from other peers. A silent agent therefore shows up only as a timeout in
        // request. If every address fails, the last error is the one thrown.
        sock.connect(entry.endpoint(), ec);
        if (!ec) break;
    }
    if (ec) throw SnmpError::network(ec);

    impl->next_request_id.store(clock_seed());
    co_return std::make_shared<SnmpClient>(std::move(impl));
}

Task<Pdu> SnmpClient::request(PduType type, std::vector<Oid> oids, std::int32_t error_status,
                              std::int32_t error_index) {
    Pdu pdu;
    pdu.pdu_type = type;
    // Signed atomic addition wraps in two's complement.
    pdu.request_id = impl_->next_request_id.fetch_add(1);
    pdu.error_status = error_status;
    pdu.error_index = error_index;
    pdu.varbinds.reserve(oids.size());
    for (auto& oid : oids) pdu.varbinds.push_back({std::move(oid), SnmpValue::of(SnmpKind::Null)});
    // Encoded once: every attempt resends the same bytes under the same id.
    const auto message = encode_message(impl_->config.version.wire(), impl_->config.community, pdu);

    co_await impl_->lock.async_send(error_code{}, asio::use_awaitable);
    // Must come after the wait: a guard built earlier would, if async_send threw, free a slot that
    // another request holds.
    LockGuard held(impl_->lock);

    std::vector<std::uint8_t> buf(kReceiveBuffer);
    auto ex = co_await asio::this_coro::executor;
    // Widened before adding, so the largest 32-bit retry count does not wrap to 0 attempts. Zero
    // retries still means one send.
    const std::uint64_t attempts = std::uint64_t{impl_->config.retries} + 1;
    for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        error_code ec;
        co_await impl_->socket.async_send(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw SnmpError::network(ec);

        using namespace velmora::race_ops;
        // Each attempt gets the full timeout: 2 retries at 1000 ms can wait about 3000 ms in all,
        // plus any wait for the lock.
        asio::steady_timer timer(ex, impl_->config.timeout);
        // The receive reports its error through `ec`: the race would take a
        // throw as "not done" and wait for the timer instead.
        auto outcome = co_await (recv_matching(pdu.request_id, buf, ec) || timer.async_wait(asio::use_awaitable));
        // Index 0 is the receive. If the timer won, the loop sends again, and a late answer to an
        // earlier attempt still counts because the id is the same. Socket errors end the request
        // without a retry.
        if (outcome.index() == 0) {
            if (ec) throw SnmpError::network(ec);
            co_return std::get<0>(std::move(outcome));
        }
    }
    throw SnmpError(SnmpErrorKind::Timeout, "");
}

// Has no time limit of its own and relies on the caller's timer to end it. The caller must check
// ec before using the result, since a failed receive returns an empty Pdu.
Task<Pdu> SnmpClient::recv_matching(std::int32_t request_id, std::vector<std::uint8_t>& buf,
                                    boost::system::error_code& ec) {
    for (;;) {
        std::size_t n = co_await impl_->socket.async_receive(asio::buffer(buf),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Pdu{};
        Message m;
        try {
            m = decode_message(ByteView(buf.data(), n));
        } catch (const SnmpError&) {
            continue;  // malformed datagrams are dropped without a trace
        }
        // Skips late replies to earlier requests, whose ids differ, and keeps listening within the
        // same attempt.
        if (m.pdu.pdu_type != PduType::Response || m.pdu.request_id != request_id) continue;
        co_return std::move(m.pdu);
    }
}

void SnmpClient::ensure_no_error(const Pdu& pdu) {
    if (pdu.error_status != 0) throw SnmpError::error_status(pdu.error_status, pdu.error_index);
}

Task<std::vector<VarBind>> SnmpClient::get(std::vector<Oid> oids) {
    Pdu pdu = co_await request(PduType::Get, std::move(oids), 0, 0);
    ensure_no_error(pdu);
    co_return std::move(pdu.varbinds);
}

Task<Pdu> SnmpClient::get_bulk(Oid cursor, std::int32_t max_repetitions) {
    if (impl_->config.version == SnmpVersion::V1)
        throw SnmpError(SnmpErrorKind::Unsupported, "GETBULK is only supported on v2c");
    std::vector<Oid> oids;
    oids.push_back(std::move(cursor));
    // GETBULK reuses the two error fields: error_status carries non-repeaters, here 0, and
    // error_index carries max-repetitions.
    co_return co_await request(PduType::GetBulk, std::move(oids), 0, max_repetitions);
}

// Fetches what follows the cursor: up to 25 rows with GETBULK on v2c, one with GETNEXT on v1.
Task<Pdu> SnmpClient::walk_step(Oid cursor) {
    Pdu pdu;
    if (impl_->config.version == SnmpVersion::V2c) {
        pdu = co_await get_bulk(std::move(cursor), kBulkRepetitions);
    } else {
        std::vector<Oid> oids;
        oids.push_back(std::move(cursor));
        pdu = co_await request(PduType::GetNext, std::move(oids), 0, 0);
    }
    ensure_no_error(pdu);
    co_return pdu;
}

// Rows gathered so far are returned when the walk ends normally, but are lost if a later step
// throws.
Task<std::vector<VarBind>> SnmpClient::walk(Oid root, std::size_t max_rows) {
    std::vector<VarBind> rows;
    Oid cursor = root;
    const bool v1 = impl_->config.version == SnmpVersion::V1;
    for (;;) {
        Pdu pdu;
        bool end_of_v1_view = false;
        try {
            pdu = co_await walk_step(cursor);
        } catch (const SnmpError& e) {
            // A v1 agent says "no more" with noSuchName; anything else fails the walk.
            if (!v1 || e.kind() != SnmpErrorKind::ErrorStatus || e.status() != 2) throw;
            end_of_v1_view = true;
        }
        // An empty reply would leave the cursor where it is, and the loop would ask the same
        // question again.
        if (end_of_v1_view || pdu.varbinds.empty()) co_return rows;
        for (VarBind& vb : pdu.varbinds) {
            // GETBULK can run past the subtree: under root 1.3.6.1.2.1.1, a row at
            // 1.3.6.1.2.1.2.1.0 ends the walk. Requiring each OID to exceed the cursor stops an
            // agent that repeats itself from looping forever.
            if (vb.value.kind == SnmpKind::EndOfMibView || !vb.oid.starts_with(root) || !(vb.oid > cursor))
                co_return rows;
            // Copied before the next line moves the OID out of vb.
            cursor = vb.oid;
            rows.push_back(std::move(vb));
            if (rows.size() >= max_rows) co_return rows;
        }
    }
}

}  // namespace velmora::snmp
