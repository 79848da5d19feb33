// Cloud-sync participation: the contract of a synchronised table's service,
// the registry of participants (wired once at start-up, by sync type), and
// the helpers that participants' merges and imports share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/service/wired_list.hpp"

namespace velmora {

class BaseSync {
public:
    using Rows = std::vector<nlohmann::json>;

    virtual ~BaseSync() = default;
    // Unique among participants; the registry is ordered by it.
    virtual std::int8_t sync_type() const = 0;
    // The id of a row that never takes part in sync.
    virtual std::optional<std::string> skip_id() const;
    // The final rows of this table after the three-way merge.
    virtual Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const;
    // Every current row, as a JSON array of row objects.
    virtual boost::asio::awaitable<nlohmann::json> export_current() const = 0;
    // Makes the table hold exactly the given rows (array of row objects).
    virtual boost::asio::awaitable<void> import_cloud(nlohmann::json rows) const = 0;
};

// A registration: the participating service, or none when it is not built.
using SyncEntry = std::shared_ptr<BaseSync> (*)(AppRegistry&);
std::vector<SyncEntry>& sync_entries();

namespace service_base_sync {

using Participants = std::vector<std::shared_ptr<BaseSync>>;

// The participants, once. Faults are fatal: "sync service missing",
// "duplicate cloud sync type {}", "cloud sync already wired".
class SyncRegistry {
public:
    void wire(AppRegistry& app, const std::vector<SyncEntry>& entries);
    // In sync-type order; fatal "cloud sync not wired" before `wire`.
    const Participants& all() const;

private:
    WiredList<BaseSync> syncers_;
};

// The process-wide registry, from every static registration.
void wire(AppRegistry& app);
const Participants& all();

// A required, non-empty text member of a row.
std::string object_string(const nlohmann::json& row, std::string_view member);

// Of rows that share one value of `member`, keeps those whose id is
// referenced, or the first when none is; groups come out in order of first
// appearance.
BaseSync::Rows keep_referenced(BaseSync::Rows rows, std::string_view member,
                               const std::set<std::string, std::less<>>& referenced);

// The id of the row that blocked an insert, when `e` is that business error.
std::optional<std::string_view> duplicate_existing_id(const std::exception& e);

}  // namespace service_base_sync

// A service that takes part in cloud sync with the generic export and import
// (base/service/sync_participant.hpp). `Self` is the service deriving from it.
template <class Self, std::int8_t Type>
class SyncParticipant : public BaseSync {
public:
    std::int8_t sync_type() const override { return Type; }
    boost::asio::awaitable<nlohmann::json> export_current() const override;
    boost::asio::awaitable<void> import_cloud(nlohmann::json rows) const override;

private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace velmora

// Registers a service that takes part in cloud sync (a component deriving BaseSync).
#define VELMORA_SYNC_PARTICIPANT(Type)                                                          \
    static const bool VELMORA_CAT(velmora_sync_, __COUNTER__) = [] {                              \
        ::velmora::sync_entries().push_back(                                                    \
            [](::velmora::AppRegistry& app) -> std::shared_ptr<::velmora::BaseSync> { return app.get<Type>(); }); \
        return true;                                                                            \
    }()
