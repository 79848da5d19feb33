// The trust store: one trusted key per endpoint (host and port, compared
// exactly), in table `known_host`. `trusted_at` holds whole seconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/dao/dao_known_host.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

// Whole seconds since the Unix epoch; a clock before the epoch is an Error.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

class KnownHostService : public UniqueRowService<KnownHostDao> {
public:
    using UniqueRowService::UniqueRowService;
    std::string_view name() const override { return "KnownHostService"; }

    // The cached row of the endpoint, or none; never reads the table.
    std::optional<Row> find_by_host_port(std::string_view host, std::uint16_t port) const;

    // Records a key trusted for good: the endpoint's row is created, or its
    // algorithm, fingerprint and time are overwritten in place (same id).
    // Lookup and write hold the endpoint's lock, so concurrent trusts of one
    // new endpoint leave one row.
    Task<void> upsert_trusted(std::string host, std::uint16_t port, std::string algorithm, std::string sha256) const;

protected:
    bool same_key(const Model& a, const Model& b) const override;
    std::string lock_key(const Model& row) const override;
};

}  // namespace velmora
