// The manager side of SNMP v1/v2c over UDP: one client talks to one agent.
// Asio stays in the .cpp: callers see awaitables only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "protocol/snmp/error.hpp"
#include "protocol/snmp/pdu.hpp"
#include "protocol/snmp/value.hpp"

namespace velmora::snmp {

template <class T>
using Task = boost::asio::awaitable<T>;

struct SnmpVersion {
    enum Kind : std::uint8_t { V1 = 0, V2c = 1 };
    Kind kind = V2c;

    constexpr SnmpVersion(Kind k = V2c) noexcept : kind(k) {}
    // The setting's number: 1 is V1, 2 is V2c; anything else is Unsupported.
    static SnmpVersion from_number(std::int32_t n);
    // The message's version field: 0 or 1.
    constexpr int wire() const noexcept { return kind; }
    friend bool operator==(SnmpVersion, SnmpVersion) = default;
};

// Complete settings from the caller; nothing here is defaulted or clamped.
struct SnmpClientConfig {
    std::string host;
    std::uint16_t port = 0;
    SnmpVersion version;
    std::string community;
    std::chrono::milliseconds timeout{0};
    std::uint32_t retries = 0;
};

class SnmpClient {
public:
    struct Impl;
    explicit SnmpClient(std::unique_ptr<Impl> impl);
    ~SnmpClient();
    SnmpClient(const SnmpClient&) = delete;
    SnmpClient& operator=(const SnmpClient&) = delete;

    // Binds an IPv4 UDP socket and connects it to the first address of `host`
    // that accepts; fails with Network.
    static Task<std::shared_ptr<SnmpClient>> connect(SnmpClientConfig config);

    // One Get exchange; a non-zero error status fails.
    Task<std::vector<VarBind>> get(std::vector<Oid> oids);
    // The subtree under `root`, at most `max_rows` rows (0 acts as 1).
    Task<std::vector<VarBind>> walk(Oid root, std::size_t max_rows);
    // One exchange, retried on silence; the Response is returned whatever its
    // error status. Requests on one client run one at a time.
    Task<Pdu> request(PduType type, std::vector<Oid> oids, std::int32_t error_status, std::int32_t error_index);

    static void ensure_no_error(const Pdu& pdu);

    const SnmpClientConfig& config() const noexcept;

private:
    Task<Pdu> walk_step(Oid cursor);
    Task<Pdu> get_bulk(Oid cursor, std::int32_t max_repetitions);
    // Sets `ec` and returns when the receive fails.
    Task<Pdu> recv_matching(std::int32_t request_id, std::vector<std::uint8_t>& buf, boost::system::error_code& ec);

    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::snmp
