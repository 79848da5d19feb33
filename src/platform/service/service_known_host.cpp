#include "platform/service/service_known_host.hpp"

#include <chrono>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) throw Error("system clock is before the Unix epoch");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<KnownHostService::Row> KnownHostService::find_by_host_port(std::string_view host,
                                                                         std::uint16_t port) const {
    return dao()->find_cached([&](const Model& r) { return r.host == host && r.port == port; });
}

bool KnownHostService::same_key(const Model& a, const Model& b) const { return a.host == b.host && a.port == b.port; }

std::string KnownHostService::lock_key(const Model& row) const {
    // A NUL cannot occur in a host name, so the key is unambiguous.
    return row.host + '\0' + std::to_string(row.port);
}

KnownHostService::Task<void> KnownHostService::upsert_trusted(std::string host, std::uint16_t port,
                                                              std::string algorithm, std::string sha256) const {
    const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
    Model row;
    row.host = std::move(host);
    row.port = port;
    auto guard = co_await locks().lock(lock_key(row));
    if (auto found = find_by_host_port(row.host, row.port)) row.id = found->read()->id;
    row.algorithm = std::move(algorithm);
    row.sha256 = std::move(sha256);
    row.trusted_at = now;
    if (row.id.empty()) co_await insert_locked(std::move(row));
    else co_await update_locked(std::move(row));
}

VELMORA_SERVICE_COMPONENT(KnownHostService, KnownHostDao);
VELMORA_AI_CRUD_OVER(KnownHostService, 6);

}  // namespace velmora
