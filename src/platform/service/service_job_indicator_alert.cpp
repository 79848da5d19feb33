#include "platform/service/service_job_indicator_alert.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_notify_mail.hpp"
#include "platform/service/service_notify_tray.hpp"
#include "platform/service/service_notify_webhook.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace {
// The text when it is present and not blank, as stored.
std::optional<std::string> target(bool on, const std::optional<std::string>& text) {
    if (!on || !text || utf8_util::trim(*text).empty()) return std::nullopt;
    return text;
}
}  // namespace

JobIndicatorAlertService::Task<std::optional<JobIndicatorAlertService::Model>> JobIndicatorAlertService::find_firing(
    std::string job_device_id, std::string job_indicator_id) const {
    for (const auto& row : dao()->find_firing()) {
        auto g = row.read();
        if (g->status == 1 && g->job_device_id == job_device_id && g->job_indicator_id == job_indicator_id) {
            co_return Model(*g);
        }
    }
    co_return std::nullopt;
}

JobIndicatorAlertService::Task<std::string> JobIndicatorAlertService::insert_and_notify(Model row,
                                                                               std::function<void(const std::string&)> stored) const {
    const auto& dao = alert_dao();
    check_insert(row, CachedRows<Model>(*dao));
    // Pushed and handed on in the order the episodes were stored: on the
    // caller's thread, a later store could resume first.
    auto inserted = co_await dao->insert(std::move(row), [this, &stored](const Model& kept) {
        emit_changed(kept.id);
        if (stored) stored(kept.id);
    });
    auto copy = inserted.get();
    co_await notify_fire(copy);
    co_return copy.id;
}

JobIndicatorAlertService::Task<std::pair<std::string, std::string>> JobIndicatorAlertService::resolve_names(
    const Model& row) const {
    std::string device_name = "Unknown device";
    if (auto jd = co_await parts_.job_devices->find_by_id(row.job_device_id)) {
        auto device_id = jd->read()->device_id;
        if (auto device = co_await parts_.devices->find_by_id(device_id)) device_name = device->read()->name;
    }
    std::string indicator_name = "Unknown indicator";
    if (auto indicator = co_await parts_.indicators->find_by_id(row.job_indicator_id)) {
        indicator_name = indicator->read()->name;
    }
    co_return std::pair{std::move(device_name), std::move(indicator_name)};
}

JobIndicatorAlertService::Task<void> JobIndicatorAlertService::notify_fire(const Model& row) const {
    std::optional<entity::config::Model> config;
    try {
        config = co_await parts_.config->select_config();
    } catch (const std::exception&) {
        co_return;  // the settings service has logged it
    }
    if (!config) co_return;
    auto mail_to = target(config->notify_enabled, config->notify_email);
    auto webhook_url = target(config->notify_webhook_enabled, config->notify_webhook_url);
    if (!config->notify_tray_enabled && !mail_to && !webhook_url) co_return;

    std::pair<std::string, std::string> names;
    try {
        names = co_await resolve_names(row);
    } catch (const std::exception& e) {
        spdlog::warn("[alert] resolve names failed alert={}: {}", row.id, detailed(e));
        co_return;
    }
    const std::string& device = names.first;
    const std::string& indicator = names.second;
    auto title = fmt::format("[Alert] {} - {}", device, indicator);
    auto body = fmt::format("Device: {}\nIndicator: {}\nValue: {}\nThreshold: {}\nFired at (ms): {}", device, indicator,
                            row.alert_value, row.alert_threshold, row.alert_at);

    if (config->notify_tray_enabled) {
        try {
            parts_.tray->notify(title, body);
        } catch (const std::exception& e) {
            spdlog::warn("[alert] tray notify failed alert={}: {}", row.id, detailed(e));
        }
    }
    if (mail_to) {
        std::vector<std::string> to(1, *mail_to);
        try {
            co_await parts_.mail->send_mail(std::move(to), title, body);
        } catch (const std::exception& e) {
            spdlog::warn("[alert] send mail failed alert={}: {}", row.id, detailed(e));
        }
    }
    if (webhook_url) {
        auto message = title + "\n" + body;
        try {
            co_await parts_.webhook->send(config->notify_webhook_kind, *webhook_url, config->notify_webhook_extra,
                                          std::move(message));
        } catch (const std::exception& e) {
            spdlog::warn("[alert] send webhook failed alert={}: {}", row.id, detailed(e));
        }
    }
}

JobIndicatorAlertService::Task<JobIndicatorAlertService::Row> JobIndicatorAlertService::update_and_emit(Model row) const {
    auto stored = co_await dao()->update(std::move(row));
    emit_changed(stored.read()->id);
    co_return stored;
}

void JobIndicatorAlertService::emit_changed(const std::string& id) const {
    parts_.ws->broadcast(WsManager::kAllRoom, RespEventId::job_alert(id).to_resp());
}

std::set<std::string, std::less<>> JobIndicatorAlertService::referenced_job_device_ids() const {
    return dao()->job_device_ids();
}

std::vector<JobIndicatorAlertService::Row> JobIndicatorAlertService::find_firing_all() const {
    return dao()->find_firing();
}

JobIndicatorAlertService::Task<void> JobIndicatorAlertService::attach_indicator(Model& row) const {
    if (auto indicator = co_await parts_.indicators->find_by_id(row.job_indicator_id)) row.job_indicator = indicator->get();
}

JobIndicatorAlertService::Task<std::vector<JobIndicatorAlertService::Model>> JobIndicatorAlertService::list_recent(
    std::uint64_t limit) const {
    // Cut by the query itself: at most `limit` rows are read and looked up.
    std::vector<Model> rows;
    for (const auto& row : co_await dao()->find_recent(limit)) rows.push_back(row.get());
    for (auto& row : rows) co_await attach_indicator(row);
    co_return rows;
}

JobIndicatorAlertService::Task<std::vector<JobIndicatorAlertService::Model>>
JobIndicatorAlertService::list_by_device_indicator(std::string job_device_id, std::string job_indicator_id) const {
    std::vector<Model> rows;
    for (const auto& row : co_await dao()->find_by_pair(std::move(job_device_id), std::move(job_indicator_id))) {
        rows.push_back(row.get());
    }
    for (auto& row : rows) co_await attach_indicator(row);
    co_return rows;
}

JobIndicatorAlertService::Task<std::vector<JobIndicatorAlertService::Model>> JobIndicatorAlertService::delete_by_ids(
    std::vector<std::string> ids) const {
    std::vector<Model> found;
    for (const auto& id : ids) {
        if (auto row = co_await find_by_id(id)) found.push_back(row->get());
    }
    if (ids.empty()) co_return found;
    std::vector<std::string> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    co_await dao()->delete_ids(std::move(distinct));
    for (const auto& id : ids) emit_changed(id);
    co_return found;
}

VELMORA_COMPONENT(JobIndicatorAlertService, 200, [](AppRegistry& app) {
    JobIndicatorAlertService::Parts parts;
    parts.ws = app.require<WsManager>();
    parts.devices = app.require<DeviceDao>();
    parts.job_devices = app.require<JobDeviceDao>();
    parts.config = app.require<ConfigService>();
    parts.indicators = app.require<JobIndicatorDao>();
    parts.mail = app.require<NotifyMailService>();
    parts.tray = app.require<NotifyTrayService>();
    parts.webhook = app.require<NotifyWebhookService>();
    return std::make_shared<JobIndicatorAlertService>(app.require<JobIndicatorAlertDao>(), std::move(parts));
});
VELMORA_AI_CRUD_OVER(JobIndicatorAlertService, 35);

}  // namespace velmora
