/*
 * Keeps a chat linked to at most one project and tells the clients what changed. set_project and
 * unset take the chat's lock, work out the difference from the cached links, write it as one unit
 * and broadcast after it has succeeded. The project ids of deleted links are carried past the
 * write, because the events need them once the rows are gone.
 */
#include "ai/service/service_ai_chat_2_project.hpp"

#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

void AiChat2ProjectService::emit_project(std::string project_id) const {
    ws_->broadcast_all(RespEventRowChange::ai_project(RespEventRowChange::Kind::Changed, std::move(project_id)).to_resp());
}

void AiChat2ProjectService::emit_chat(std::string chat_id) const {
    ws_->broadcast_all(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Changed, std::move(chat_id)).to_resp());
}

// Scans the cached links, so it needs no await and returns copies whose fields the callers can
// move out.
std::vector<AiChat2ProjectService::Model> AiChat2ProjectService::find_by_chat(const std::string& chat_id) const {
    std::vector<Model> out;
    for (const auto& row : dao()->filter_cached([&](const Model& m) { return m.chat_id == chat_id; })) {
        out.push_back(row.get());
    }
    return out;
}

std::vector<AiChat2ProjectService::Model> AiChat2ProjectService::list() const {
    std::vector<Model> out;
    dao()->cache_map().for_each([&](const std::string&, const Row& row) { out.push_back(row.get()); });
    return out;
}

AiChat2ProjectService::Task<void> AiChat2ProjectService::set_project(std::string chat_id,
                                                                     std::string project_id) const {
    // Checked before the lock and before any write, so an unknown project changes nothing.
    if (!projects_->cache_map().get(project_id)) throw to_error(ResultCode::ProjectNotFound);
    // Without the lock, two calls for the same unlinked chat could both find no link and insert
    // one each.
    auto held = co_await chat_locks_.lock(chat_id);
    std::vector<dao_unit::Step> steps;
    std::vector<std::string> left;
    bool linked = false;
    for (auto& link : find_by_chat(chat_id)) {
        // With links to A and B and a request for B, A's row is deleted, B's is kept and nothing
        // is inserted; the one event is then A's project event. If B is the single link, there are
        // no steps and no events.
        if (link.project_id == project_id) {
            linked = true;
            continue;
        }
        steps.push_back(dao_unit::delete_row(*dao(), link.id));
        left.push_back(std::move(link.project_id));
    }
    if (!linked) {
        Model link;
        link.id = id_factory::uuid();
        link.chat_id = chat_id;
        link.project_id = project_id;
        steps.push_back(dao_unit::insert_row(*dao(), std::move(link)));
    }
    // A unit that throws ends the call here, so no event speaks of a change that was not stored.
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    for (auto& old : left) emit_project(std::move(old));
    if (linked) co_return;
    emit_project(std::move(project_id));
    emit_chat(std::move(chat_id));
}

AiChat2ProjectService::Task<void> AiChat2ProjectService::unset(std::string chat_id) const {
    auto held = co_await chat_locks_.lock(chat_id);
    auto links = find_by_chat(chat_id);
    if (links.empty()) co_return;
    std::vector<dao_unit::Step> steps;
    // Deletes whatever links are found, so a chat that somehow has several still ends with none.
    for (const auto& link : links) steps.push_back(dao_unit::delete_row(*dao(), link.id));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    for (auto& link : links) emit_project(std::move(link.project_id));
    emit_chat(std::move(chat_id));
}

VELMORA_COMPONENT(AiChat2ProjectService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto projects = app.require<AiProjectDao>();
    return std::make_shared<AiChat2ProjectService>(std::move(ws), std::move(projects),
                                                   app.require<AiChat2ProjectDao>());
});
VELMORA_AI_CRUD_OVER(AiChat2ProjectService, 33);

}  // namespace velmora
