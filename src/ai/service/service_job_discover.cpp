/*
 * Keeps discovery jobs with their candidate items and turns chosen candidates into job indicators.
 * A job row is created for a chat with status 1, candidates are stored beside it and refer to it
 * by discover_id, and a later status update finds the job again by its chat id. Accepting saves an
 * indicator through the indicator service and writes the resulting link back on the candidate.
 * Creating, updating and deleting jobs broadcast the job id over the websocket manager once the
 * writes are done; adding or accepting candidates sends no job event from here.
 */
#include "ai/service/service_job_discover.hpp"

#include <algorithm>

#include "ai/service/service_ai_chat.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/time_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

void JobDiscoverService::emit_changed(std::string id) const {
    ws_->broadcast_all(RespEventId::job_discover(std::move(id)).to_resp());
}

JobDiscoverService::Task<JobDiscoverService::Model> JobDiscoverService::create_run(std::string chat_id,
                                                                                   std::string job_device_id,
                                                                                   std::string ai_provide_id) const {
    Model row;
    row.id = id_factory::uuid();
    row.status = 1;
    row.chat_id = std::move(chat_id);
    row.timestamp = time_util::now_millis();
    row.job_device_id = std::move(job_device_id);
    row.ai_provide_id = std::move(ai_provide_id);
    auto stored = (co_await insert(std::move(row))).get();
    // Sent after the insert has finished, so a client that reacts by loading the job can find it;
    // a failed insert sends nothing.
    emit_changed(stored.id);
    co_return stored;
}

entity::job_indicator::Model JobDiscoverService::build_indicator(const Item& item) {
    entity::job_indicator::Model row;
    row.name = item.name;
    row.protocol = item.protocol;
    row.arg = item.arg;
    row.parser_type = item.parser_type;
    row.parse_expr = item.parse_expr;
    row.display_unit = item.display_unit;
    row.alert_rule_op = item.alert_rule_op;
    row.alert_threshold = item.alert_threshold;
    row.transform_expr = item.transform_expr;
    row.range_min = item.range_min;
    row.range_max = item.range_max;
    row.enabled = true;
    row.is_default = false;
    // The candidate's rule and threshold are copied above although the switch is off, so alerting
    // can be turned on later without entering them again.
    row.alert_enabled = false;
    row.alert_ai_on = 0;
    row.alert_sensitivity = 0;
    row.sort = 0;
    return row;
}

JobDiscoverService::Task<void> JobDiscoverService::accept(std::vector<std::string> ids) const {
    for (const auto& id : ids) {
        auto found = co_await items_->find_by_id(id);
        if (!found) continue;
        // The row is copied out and the handle dropped before the awaits below, so nothing from
        // the lookup is held while the indicator is being saved.
        Item item = found->get();
        found.reset();
        // An id listed twice yields one indicator: the first pass sets the status to 2, and the
        // second pass stops here.
        if (item.status != 1) continue;
        JobIndicatorService::ReqJobIndicator req;
        req.interval_secs = item.interval_secs;
        req.job_device_id = item.job_device_id;
        req.job_indicator = build_indicator(item);
        // Saved before the candidate is updated, because the candidate needs the returned id for
        // its link. Each id is finished before the next one starts, so an exception leaves the
        // earlier candidates accepted.
        const auto link = co_await indicators_->save_with_job(std::move(req));
        item.status = 2;
        item.job_indicator_id = link.job_indicator_id;
        co_await items_->update(std::move(item));
    }
}

JobDiscoverService::Task<void> JobDiscoverService::update_status(std::string chat_id, std::uint8_t status,
                                                                 std::optional<std::string> summary,
                                                                 std::optional<std::string> error) const {
    auto found = dao()->find_cached([&](const Model& m) { return m.chat_id == chat_id; });
    if (!found) co_return;
    auto row = found->get();
    row.status = status;
    if (summary) row.summary = std::move(summary);
    row.error = std::move(error);
    // Statuses 1 and 2 leave the end time alone, while 3 and above stamp it. Repeating such a
    // status moves the end time to the later call.
    if (status > 2) row.ended_at = time_util::now_millis();
    // Copied out first, because the row is moved into the update and the event still needs the id.
    auto id = row.id;
    co_await update(std::move(row));
    emit_changed(std::move(id));
}

JobDiscoverService::Task<std::size_t> JobDiscoverService::add_candidates(std::vector<Item> items) const {
    // One transaction: a failed batch stores nothing, so a resubmission never duplicates rows.
    std::vector<dao_unit::Step> steps;
    // Three items handled within millisecond 1000 get the stamps 1000, 1001 and 1002: max(1000, 0
    // + 1), max(1000, 1000 + 1), then max(1000, 1001 + 1). The order also holds if the clock steps
    // back during the loop.
    std::int64_t last = 0;
    for (auto& item : items) {
        item.id = id_factory::uuid();
        // Rows of one batch keep their order in the time-sorted list.
        item.timestamp = std::max(time_util::now_millis(), last + 1);
        last = item.timestamp;
        item.status = 1;
        steps.push_back(dao_unit::insert_row(*items_, std::move(item)));
    }
    // Counted before the steps are moved away, after which the vector can no longer be relied on
    // for its size.
    const std::size_t stored = steps.size();
    co_await dao_unit::run(items_->get_conn(), std::move(steps));
    co_return stored;
}

std::vector<JobDiscoverService::Item> JobDiscoverService::list_items(const std::string& discover_id) const {
    std::vector<Item> out;
    for (const auto& row : items_->filter_cached([&](const Item& i) { return i.discover_id == discover_id; })) {
        out.push_back(row.get());
    }
    // Sorting by time restores the order add_candidates gave the batch, whatever order the cache
    // yields.
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
    return out;
}

JobDiscoverService::Task<std::size_t> JobDiscoverService::delete_by_ids(std::vector<std::string> ids) const {
    // Holds copies, because the job and chat ids are still needed after the rows are deleted.
    std::vector<Model> found;
    for (const auto& id : ids) {
        if (auto row = dao()->cache_map().get(id)) found.push_back(row->get());
    }
    if (found.empty()) co_return 0;
    std::vector<dao_unit::Step> steps;
    for (const auto& job : found) {
        // Queued ahead of its own job, so no candidate is left pointing at a deleted job.
        steps.push_back(dao_unit::delete_where(*items_, "discover_id", &Item::discover_id, job.id));
        steps.push_back(dao_unit::delete_row(*dao(), job.id));
    }
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    // Chats go only after the unit has succeeded, so a failed unit leaves them in place. A job
    // without a chat id has nothing to remove here.
    for (const auto& job : found) {
        if (!job.chat_id.empty()) co_await chats_->delete_by_id(job.chat_id);
    }
    for (auto& job : found) emit_changed(std::move(job.id));
    co_return found.size();
}

// The constructor accepts a null indicator service, but accept dereferences it, so the registered
// instance is given a real one.
VELMORA_COMPONENT(JobDiscoverService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto chats = app.require<AiChatService>();
    auto dao = app.require<JobDiscoverDao>();
    auto items = app.require<JobDiscoverItemDao>();
    return std::make_shared<JobDiscoverService>(std::move(ws), std::move(chats), std::move(dao), std::move(items),
                                                app.require<JobIndicatorService>());
});
VELMORA_AI_CRUD_OVER(JobDiscoverService, 25);

}  // namespace velmora
