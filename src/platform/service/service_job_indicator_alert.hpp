// Entity service of table `job_indicator_alert` (alert episodes), with what
// the alerting needs on top: the open episode of a pair, storing and
// announcing a new episode, the alert-changed event (96) and the lists of the
// alert routes. Exposed to the assistant (notify code 35).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigService;
class DeviceDao;
class JobDeviceDao;
class JobIndicatorDao;
class NotifyMailService;
class NotifyTrayService;
class NotifyWebhookService;
class WsManager;

class JobIndicatorAlertService : public BaseService<JobIndicatorAlertDao> {
public:
    struct Parts {
        std::shared_ptr<WsManager> ws;
        std::shared_ptr<DeviceDao> devices;
        std::shared_ptr<JobDeviceDao> job_devices;
        std::shared_ptr<ConfigService> config;
        std::shared_ptr<JobIndicatorDao> indicators;
        std::shared_ptr<NotifyMailService> mail;
        std::shared_ptr<NotifyTrayService> tray;
        std::shared_ptr<NotifyWebhookService> webhook;
    };

    JobIndicatorAlertService(std::shared_ptr<JobIndicatorAlertDao> dao, Parts parts)
        : BaseService(std::move(dao)), parts_(std::move(parts)) {}
    std::string_view name() const override { return "JobIndicatorAlertService"; }

    const std::shared_ptr<JobIndicatorAlertDao>& alert_dao() const { return dao(); }
    // The open episodes, held in memory.
    std::vector<Row> find_firing_all() const;
    // The first open episode of the pair in cache order, as a copy.
    Task<std::optional<Model>> find_firing(std::string job_device_id, std::string job_indicator_id) const;
    // Stores a new episode, pushes event 96, calls `stored` with its id, then
    // waits for the notice; the id. The push and `stored` follow the order in
    // which episodes commit, and come before the notice so that the notices'
    // durations cannot reorder what follows a store.
    Task<std::string> insert_and_notify(Model row, std::function<void(const std::string&)> stored = {}) const;
    // Announces a fired episode on the switched-on channels. Never fails.
    Task<void> notify_fire(const Model& row) const;
    // (device name, indicator name) of the episode.
    Task<std::pair<std::string, std::string>> resolve_names(const Model& row) const;
    // Writes the row and pushes event 96 (the generic update pushes nothing).
    Task<Row> update_and_emit(Model row) const;
    void emit_changed(const std::string& id) const;
    std::set<std::string, std::less<>> referenced_job_device_ids() const;

    // Newest first, at most `limit`, each with its indicator row when found.
    Task<std::vector<Model>> list_recent(std::uint64_t limit) const;
    Task<std::vector<Model>> list_by_device_indicator(std::string job_device_id, std::string job_indicator_id) const;
    // Deletes the ids in one transaction and pushes event 96 per id; the
    // rows that existed (a repeated id counts again).
    Task<std::vector<Model>> delete_by_ids(std::vector<std::string> ids) const;

private:
    Task<void> attach_indicator(Model& row) const;

    Parts parts_;
};

}  // namespace velmora
