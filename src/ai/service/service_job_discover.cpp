#include "ai/service/service_job_discover.hpp"

#include <algorithm>

#include "ai/service/service_ai_chat.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/time_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

void JobDiscoverService::emit_changed(std::string id) const {
    ws_->broadcast_all(RespEventId::job_discover(std::move(id)).to_resp());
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
    if (status > 2) row.ended_at = time_util::now_millis();
    auto id = row.id;
    co_await update(std::move(row));
    emit_changed(std::move(id));
}

JobDiscoverService::Task<std::size_t> JobDiscoverService::add_candidates(std::vector<Item> items) const {
    std::size_t stored = 0;
    for (auto& item : items) {
        item.id = id_factory::uuid();
        item.timestamp = time_util::now_millis();
        item.status = 1;
        co_await items_->insert(std::move(item));
        ++stored;
    }
    co_return stored;
}

std::vector<JobDiscoverService::Item> JobDiscoverService::list_items(const std::string& discover_id) const {
    std::vector<Item> out;
    for (const auto& row : items_->filter_cached([&](const Item& i) { return i.discover_id == discover_id; })) {
        out.push_back(row.get());
    }
    std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.timestamp < b.timestamp; });
    return out;
}

JobDiscoverService::Task<std::size_t> JobDiscoverService::delete_by_ids(std::vector<std::string> ids) const {
    std::vector<Model> found;
    for (const auto& id : ids) {
        if (auto row = dao()->cache_map().get(id)) found.push_back(row->get());
    }
    if (found.empty()) co_return 0;
    std::vector<dao_unit::Step> steps;
    for (const auto& job : found) {
        steps.push_back(dao_unit::delete_where(*items_, "discover_id", &Item::discover_id, job.id));
        steps.push_back(dao_unit::delete_row(*dao(), job.id));
    }
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    for (const auto& job : found) {
        if (!job.chat_id.empty()) co_await chats_->delete_by_id(job.chat_id);
    }
    for (auto& job : found) emit_changed(std::move(job.id));
    co_return found.size();
}

VELMORA_COMPONENT(JobDiscoverService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto chats = app.require<AiChatService>();
    auto dao = app.require<JobDiscoverDao>();
    return std::make_shared<JobDiscoverService>(std::move(ws), std::move(chats), std::move(dao),
                                                app.require<JobDiscoverItemDao>());
});
VELMORA_AI_CRUD_OVER(JobDiscoverService, 25);

}  // namespace velmora
