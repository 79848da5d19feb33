#include "collect/service/service_job_device.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"
#include "collect/job/job_scheduler.hpp"
#include "collect/job/job_target.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "core/api/result_model.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "platform/service/device_cascade.hpp"

namespace velmora {

template class SyncParticipant<JobDeviceService, 9>;

namespace {
std::string trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}
}  // namespace

JobDeviceService::JobDeviceService(std::shared_ptr<JobDeviceDao> dao, Parts parts)
    : UniqueRowService(std::move(dao)), parts_(std::move(parts)) {}

std::set<std::string, std::less<>> JobDeviceService::referenced_job_device_ids() const {
    auto out = parts_.values->referenced_job_device_ids();
    parts_.links->get_dao()->cache_map().for_each(
        [&](const std::string&, const Shared<Link>& row) { out.insert(row.read()->job_device_id); });
    out.merge(parts_.alerts->job_device_ids());
    return out;
}

bool JobDeviceService::may_share_key(const Model& row) const {
    return !row.id.empty() && referenced_job_device_ids().contains(row.id);
}

std::pair<std::int16_t, std::string> JobDeviceService::indicator_order(const Link& link) {
    if (!link.job_indicator) return {32767, std::string()};
    return {link.job_indicator->sort, link.job_indicator->name};
}

JobDeviceService::Task<std::vector<JobDeviceService::Model>> JobDeviceService::list_detail() const {
    auto links = co_await parts_.links->find_all();
    auto rows = co_await dao()->find_all();
    std::vector<Model> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto jd = row.get();
        if (auto device = co_await parts_.devices->find_by_id(jd.device_id)) jd.device = device->get();
        std::vector<Link> indicators;
        for (const auto& l : links) {
            auto link = l.get();
            if (link.job_device_id != jd.id) continue;
            // A link whose indicator row is gone stays, without a row, so its
            // readers can tell the user instead of hiding it.
            auto indicator = co_await parts_.indicators->find_by_id(link.job_indicator_id);
            if (indicator) link.job_indicator = indicator->get();
            indicators.push_back(std::move(link));
        }
        std::stable_sort(indicators.begin(), indicators.end(),
                         [](const Link& a, const Link& b) {
                             if (!a.job_indicator || !b.job_indicator) return a.job_indicator && !b.job_indicator;
                             return indicator_order(a) < indicator_order(b);
                         });
        jd.indicators = std::move(indicators);
        out.push_back(std::move(jd));
    }
    std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.updated_at < b.updated_at; });
    co_return out;
}

std::vector<std::string> JobDeviceService::list_orphan_indicator_ids(
    const std::vector<std::string>& indicator_ids, const std::vector<std::string>& leaving_job_devices) const {
    std::set<std::string, std::less<>> leaving(leaving_job_devices.begin(), leaving_job_devices.end());
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> out;
    auto links = parts_.links->get_dao();
    for (const auto& id : indicator_ids) {
        if (!seen.insert(id).second) continue;
        bool used = false;
        links->cache_map().for_each([&](const std::string&, const Shared<Link>& row) {
            auto g = row.read();
            if (g->job_indicator_id == id && !leaving.contains(g->job_device_id)) used = true;
        });
        if (!used) out.push_back(id);
    }
    return out;
}

std::vector<dao_unit::Step> JobDeviceService::cascade_steps(const std::vector<std::string>& ids) const {
    std::vector<dao_unit::Step> steps;
    // Taken before anything is deleted: the indicators these job devices use.
    auto indicator_ids = parts_.links->list_indicator_ids_by_job_device_ids(ids);
    const auto& links = *parts_.links->get_dao();
    for (const auto& id : ids) {
        steps.push_back(dao_unit::delete_where(links, "job_device_id", &Link::job_device_id, id));
    }
    auto orphans = list_orphan_indicator_ids(indicator_ids, ids);
    for (auto& s : parts_.indicators->delete_by_ids_steps(orphans)) steps.push_back(std::move(s));
    for (const auto& id : ids) {
        steps.push_back(dao_unit::delete_where(*parts_.alerts, "job_device_id",
                                               &entity::job_indicator_alert::Model::job_device_id, id));
    }
    return steps;
}

JobDeviceService::Task<void> JobDeviceService::stop_jobs(std::vector<std::string> ids) const {
    co_await parts_.targets->delete_by_job_device_ids(ids);
    parts_.values->delete_by_job_device_ids(ids);
}

JobDeviceService::Task<void> JobDeviceService::cascade_delete(std::vector<std::string> ids) const {
    if (ids.empty()) co_return;
    auto steps = cascade_steps(ids);
    co_await stop_jobs(ids);
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

JobDeviceService::Task<std::uint64_t> JobDeviceService::delete_detail(std::string id) const {
    const bool exists = dao()->find_cached([&](const Model& r) { return r.id == id; }).has_value();
    auto steps = cascade_steps(std::vector<std::string>{id});
    if (exists) steps.push_back(dao_unit::delete_row(*dao(), id));
    std::vector<std::string> stopped{id};
    co_await stop_jobs(std::move(stopped));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    co_return exists ? 1 : 0;
}

std::int64_t JobDeviceService::take_collect_gap() const {
    if (parts_.targets->job_count() == 0) return 0;
    return parts_.targets->scheduler()->boot_gap().exchange(0);
}

JobDeviceService::Task<std::uint64_t> JobDeviceService::save_batch(std::vector<std::string> device_ids) const {
    auto rows = co_await dao()->find_all();
    std::set<std::string, std::less<>> taken;
    for (const auto& r : rows) taken.insert(r.read()->device_id);
    std::vector<Model> prepared;
    for (const auto& raw : device_ids) {
        auto id = trimmed(raw);
        if (id.empty() || taken.contains(id)) continue;
        if (!co_await parts_.devices->find_by_id(id)) continue;
        taken.insert(id);
        Model m;
        m.id = id_factory::uuid();
        m.device_id = std::move(id);
        m.enabled = true;
        m.updated_at = time_util::now_millis();
        prepared.push_back(std::move(m));
    }
    if (prepared.empty()) co_return 0;
    auto inserted = co_await insert_batch(std::move(prepared));
    co_return inserted.size();
}

JobDeviceService::Task<bool> JobDeviceService::set_enabled(std::string id, bool enabled) const {
    auto found = co_await find_by_id(id);
    if (!found) throw to_error(ResultCode::JobDeviceNotFound);
    auto row = found->get();
    if (row.enabled == enabled) co_return enabled;
    row.enabled = enabled;
    row.updated_at = time_util::now_millis();
    row.device.reset();
    row.indicators.reset();
    co_await update(std::move(row));
    co_return enabled;
}

std::vector<RespMetricItem> JobDeviceService::list_metric(const std::string& job_device_id,
                                                          const std::vector<std::string>& indicator_ids) const {
    std::vector<RespMetricItem> out;
    out.reserve(indicator_ids.size());
    for (const auto& id : indicator_ids) out.push_back(parts_.values->build_metric(job_device_id, id));
    return out;
}

JobDeviceService::Task<std::vector<dao_unit::Step>> JobDeviceService::prepare_device_delete(
    std::string device_id) const {
    auto rows = dao()->filter_cached([&](const Model& r) { return r.device_id == device_id; });
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.read()->id);
    auto steps = ids.empty() ? std::vector<dao_unit::Step>{} : cascade_steps(ids);
    steps.push_back(dao_unit::delete_by_device_id(*dao(), device_id));
    co_await stop_jobs(std::move(ids));
    co_return steps;
}

JobDeviceService::Task<void> JobDeviceService::delete_by_device_id(std::string device_id) const {
    co_await dao_unit::run(dao()->get_conn(), co_await prepare_device_delete(std::move(device_id)));
}

BaseSync::Rows JobDeviceService::merged(Rows rows, const Rows&, const Rows&, std::int8_t) const {
    return service_base_sync::keep_referenced(std::move(rows), "device_id", referenced_job_device_ids());
}

namespace {
std::shared_ptr<JobDeviceService> make_job_device_service(AppRegistry& app) {
    JobDeviceService::Parts parts;
    parts.devices = app.require<DeviceDao>();
    parts.targets = app.require<JobTargetService>();
    parts.indicators = app.require<JobIndicatorService>();
    parts.alerts = app.require<JobIndicatorAlertDao>();
    parts.values = app.require<JobIndicatorValueService>();
    parts.links = app.require<JobDevice2IndicatorService>();
    return std::make_shared<JobDeviceService>(app.require<JobDeviceDao>(), std::move(parts));
}
}  // namespace

VELMORA_COMPONENT(JobDeviceService, 200, make_job_device_service);

// Deleting an inventory device also deletes its job devices, their links,
// orphaned indicators and alerts, in the device's own transaction.
namespace {
boost::asio::awaitable<std::vector<dao_unit::Step>> monitoring_rows_of(AppRegistry* app, std::string device_id) {
    auto service = app->get<JobDeviceService>();
    if (!service) co_return std::vector<dao_unit::Step>{};
    co_return co_await service->prepare_device_delete(std::move(device_id));
}
const bool cascade_registered = [] {
    device_cascade_entries().push_back([](AppRegistry& app) -> DeviceCascade {
        return [app = &app](std::string device_id) { return monitoring_rows_of(app, std::move(device_id)); };
    });
    return true;
}();
}  // namespace
VELMORA_SYNC_PARTICIPANT(JobDeviceService);
VELMORA_AI_CRUD_OVER(JobDeviceService, 9);

}  // namespace velmora
