/*
 * Saves an indicator together with its link to a job device, and removes them again, keeping
 * samples, alerts and running jobs in step. A save checks the whole request first, then writes the
 * indicator, then the link that needs its id, and restarts the device's jobs last. A removal
 * starts from the link, clears what belongs to that one pair of device and indicator, and drops
 * the indicator itself only when no other link uses it. Indicator deletions from here pass through
 * one step builder, which leaves out the rows it finds marked as default.
 */
#include "collect/service/service_job_indicator.hpp"

#include <fmt/format.h>

#include "base/dao/dao_job_device.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"
#include "collect/alert/alert_evaluator.hpp"
#include "collect/collector/impl/collector_tcp.hpp"
#include "collect/job/job_target.hpp"
#include "collect/parser/parser_transform.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "core/api/result_model.hpp"
#include "core/id_factory.hpp"

namespace velmora {

// Explicit instantiation: the template's members for this service and type 10 are generated in
// this translation unit.
template class SyncParticipant<JobIndicatorService, 10>;

namespace {
// Cuts whitespace at both ends and keeps it inside; text of whitespace alone gives an empty
// string. For "  a b " b is 2 and the last kept position 4, so 3 characters are copied.
std::string trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The references and the argument the Parts' own checks leave open, before
// anything is written: a job on no job device, a protocol without a
// collector, an argument that is no object, a port outside 1..65535.
void check_job_arg(const entity::job_indicator::Model& indicator) {
    using P = entity::job_indicator::JobIndicatorProtocol;
    const auto protocol = indicator.protocol;
    // The bounds are the enumerators Ssh and TlsCert, so a protocol added outside them is refused
    // until this test is widened.
    if (protocol < static_cast<std::int16_t>(P::Ssh) || protocol > static_cast<std::int16_t>(P::TlsCert)) {
        throw Error(fmt::format("job_indicator.protocol: no collector for protocol {}", protocol));
    }
    if (!indicator.arg.is_null() && !indicator.arg.is_object()) {
        throw Error(fmt::format("job_indicator.arg: must be an object or null, not {}", indicator.arg.type_name()));
    }
    const bool tcp = protocol == static_cast<std::int16_t>(P::Tcp);
    const bool tls = protocol == static_cast<std::int16_t>(P::TlsCert);
    // The other protocols have no port to check here; their argument only had to be an object or
    // null.
    if (!tcp && !tls) return;
    std::optional<IndicatorArg> arg;
    try {
        arg = entity::job_indicator::get_arg(indicator);
    } catch (const std::exception& e) {
        throw Error(fmt::format("job_indicator.arg: {}", e.what()));
    }
    // A TLS probe without a port uses 443; a port given must be one.
    if (tls && (!arg || trimmed(arg->value).empty())) return;
    // A TLS probe gets here only with a non-blank value, while for TCP a missing argument is an
    // error too.
    if (!arg || !CollectorTcp::parse_port(arg->value)) {
        throw Error(fmt::format("job_indicator.arg.value: {}", CollectorTcp::kPortError));
    }
}

}  // namespace

JobIndicatorService::JobIndicatorService(std::shared_ptr<JobIndicatorDao> dao, std::shared_ptr<JobTargetService> targets,
                                         std::shared_ptr<JobIndicatorValueService> values,
                                         std::shared_ptr<JobDevice2IndicatorService> links,
                                         std::shared_ptr<AlertEvaluator> alerts,
                                         std::shared_ptr<JobDeviceDao> job_devices)
    : BaseService(std::move(dao)),
      targets_(std::move(targets)),
      values_(std::move(values)),
      links_(std::move(links)),
      alerts_(std::move(alerts)),
      job_devices_(std::move(job_devices)) {}

JobIndicatorService::Task<JobIndicatorService::Link> JobIndicatorService::save_with_job(ReqJobIndicator req) const {
    if (trimmed(req.job_device_id).empty()) throw to_error(ResultCode::IndicatorJobDeviceIdEmpty);
    auto& indicator = req.job_indicator;
    indicator.name = trimmed(indicator.name);
    if (indicator.name.empty()) throw to_error(ResultCode::IndicatorNameEmpty);
    // Trimmed before the check, so the text that is checked is the text that is stored.
    indicator.transform_expr = trimmed(indicator.transform_expr);
    try {
        parser_transform::check(indicator.transform_expr);
    } catch (const std::exception&) {
        throw to_error(ResultCode::IndicatorTransformInvalid);
    }
    if (indicator.alert_ai_repair_message) {
        auto msg = trimmed(*indicator.alert_ai_repair_message);
        if (msg.empty()) {
            // A blank message is stored as no message, not as an empty string.
            indicator.alert_ai_repair_message.reset();
        } else {
            indicator.alert_ai_repair_message = std::move(msg);
        }
    }
    // Units outside 1 to 5 fall back to 0 instead of failing the save: 5 stays, 6 becomes 0.
    if (indicator.display_unit < 1 || indicator.display_unit > 5) indicator.display_unit = 0;
    if (!co_await job_devices_->find_by_id(req.job_device_id)) {
        throw BizError(static_cast<std::int32_t>(ResultCode::IndicatorJobDeviceIdEmpty),
                       "job_device_id: no job device " + req.job_device_id)
            .to_error();
    }
    check_job_arg(indicator);

    std::optional<Row> saved;
    // A blank id means a new indicator, which gets a fresh uuid. Both branches move the indicator
    // away, so the code below must read saved_row instead.
    if (trimmed(indicator.id).empty()) {
        indicator.id = id_factory::uuid();
        saved = co_await insert(std::move(indicator));
    } else {
        saved = co_await update(std::move(indicator));
    }
    auto saved_row = saved->get();
    // No job device is named here, unlike in delete_with_job: the alert setting belongs to the
    // indicator, which several devices may share.
    if (!saved_row.alert_enabled) co_await alerts_->stop_firing(std::nullopt, saved_row.id);
    // Stored as the scheduler will run it: 60 s up to the longest period.
    const auto period = static_cast<std::int64_t>(JobModel::period_of(req.interval_secs));
    auto link = co_await links_->save_link(req.job_device_id, saved_row.id, period);
    // Comes after both writes, so that the restart can find the new indicator and link.
    co_await targets_->start_job_device(req.job_device_id);
    auto answer = link.get();
    answer.job_indicator = std::move(saved_row);
    co_return answer;
}

JobIndicatorService::Task<void> JobIndicatorService::delete_with_job(std::string id) const {
    auto found = co_await links_->find_by_id(id);
    if (!found) throw to_error(ResultCode::IndicatorLinkNotFound);
    // A copy of the link, since its ids are still needed after the row is deleted.
    auto link = found->get();
    co_await links_->delete_by_id(link.id);
    values_->delete_by_indicator(link.job_device_id, link.job_indicator_id);
    // The removed job can no longer close its alerts itself.
    co_await alerts_->stop_firing(link.job_device_id, link.job_indicator_id);
    // The link is already gone, so this finds only other users. With two devices on one indicator,
    // the first removal keeps it and the second deletes it.
    if (!links_->exists_by_job_indicator_id(link.job_indicator_id)) {
        std::vector<std::string> ids{link.job_indicator_id};
        co_await delete_by_ids(std::move(ids));
    }
    co_await targets_->start_job_device(link.job_device_id);
}

// Only builds the steps and writes nothing, so a caller can join them with its own. Default rows
// are skipped without an error: three ids with one default among them give two steps.
std::vector<dao_unit::Step> JobIndicatorService::delete_by_ids_steps(const std::vector<std::string>& ids) const {
    std::vector<dao_unit::Step> steps;
    for (const auto& id : ids) {
        auto row = dao()->find_cached([&](const Model& r) { return r.id == id; });
        // An id not found in the cache still gets its delete step; only a row seen to be default
        // is spared.
        if (row && row->read()->is_default) continue;
        steps.push_back(dao_unit::delete_row(*dao(), id));
    }
    return steps;
}

JobIndicatorService::Task<void> JobIndicatorService::delete_by_ids(std::vector<std::string> ids) const {
    co_await dao_unit::run(dao()->get_conn(), delete_by_ids_steps(ids));
}

VELMORA_COMPONENT(JobIndicatorService, 200, [](AppRegistry& app) {
    return std::make_shared<JobIndicatorService>(app.require<JobIndicatorDao>(), app.require<JobTargetService>(),
                                                 app.require<JobIndicatorValueService>(),
                                                 app.require<JobDevice2IndicatorService>(),
                                                 app.require<AlertEvaluator>(), app.require<JobDeviceDao>());
});
VELMORA_SYNC_PARTICIPANT(JobIndicatorService);
VELMORA_AI_CRUD_OVER(JobIndicatorService, 10);

}  // namespace velmora
