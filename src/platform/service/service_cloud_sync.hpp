// Cloud synchronisation: the user's synced tables kept on the account service
// as one sealed copy, compared with the local tables (prepare) and merged with
// them by the user's choices (apply). One apply runs at a time in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/api/server/account_records.hpp"

namespace velmora {

class AccountTokenService;
class CloudSyncStateDao;

class CloudSyncService : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Participants = service_base_sync::Participants;
    using ParticipantSource = std::function<const Participants&()>;
    // Sync type to blob, the later of two for one type winning.
    using CloudMap = std::map<std::int8_t, std::string>;

    static constexpr std::string_view kStateId = "000000";

    // The participants come from the process-wide registry unless given.
    CloudSyncService(std::shared_ptr<AccountTokenService> tokens, std::shared_ptr<CloudSyncStateDao> state,
                     ParticipantSource participants = {});

    std::string_view name() const override { return "CloudSyncService"; }

    // What the account service knows of the stored copy, passed through.
    Task<RespCloudSyncStatus> status() const;
    // The rows that differ between this installation and the cloud copy;
    // changes nothing anywhere.
    Task<RespCloudSyncPrepare> prepare(std::int8_t op, std::string password) const;
    // Merges every participant with the cloud copy by the choices; op 1
    // uploads the result. The base version moves only once every table is
    // written, so an interrupted apply is merged by union next time.
    Task<void> apply(std::int8_t op, std::string password, std::vector<CloudSyncChoice> choices) const;

    // 40034 under 6 characters, 40035 over 20 (Unicode scalar values).
    static void require_password(std::string_view password);
    // 401 without a stored sign-in.
    Task<void> require_token() const;
    static Task<CloudMap> download_all();
    static Task<void> upload_all(std::vector<ReqUserCloudSyncItem> items);
    Task<std::optional<std::string>> load_base_version() const;
    Task<void> save_base_version(std::string version) const;

private:
    // The single apply permit, shared by every copy of the service.
    struct Gate {
        std::atomic<bool> held{false};
    };
    class Permit;

    const Participants& participants() const;

    std::shared_ptr<AccountTokenService> tokens_;
    std::shared_ptr<CloudSyncStateDao> state_;
    std::shared_ptr<Gate> gate_;
    ParticipantSource participants_;
};

}  // namespace velmora
